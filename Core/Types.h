#pragma once
// The service's worker-thread base and the small helpers its process-wide
// objects share.

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Common/Json.h"
#include "Common/SysUtils.h"
#include "Common/Types.h"
#include "Core/DB.h"

namespace Core {

// The base of every worker thread of the service (the tick thread, the
// uptime monitor, the speed test, the mail dispatcher). An error that
// escapes a worker's body is logged as fatal, "<class name> FATAL:
// <message>"; the thread then ends, and the log flush that stores the item
// ends the process so that the service manager restarts it.
//
// The console has a worker-thread base of the same name (GUI/WaitableThread.h)
// with another HandleError; the namespace keeps the two apart for the linker
// (a test program links both libraries, and a symbol of either could
// otherwise bind to the other's code or vtable). The service's code names it
// TWaitableThread through the using-declaration below.
class TWaitableThread : public TCommonWaitableThread {
protected:
  using TCommonWaitableThread::TCommonWaitableThread;
  void HandleError(const Exception &E) override;
  // The class name that the fatal log line starts with ("TTimer").
  virtual const char *ClassName() const = 0;
};

} // namespace Core

using Core::TWaitableThread;

// Clears a process-wide reference first and frees its object afterwards, so
// that nobody finds the object half taken down through the reference.
template <class T> void FreeAndNil(std::unique_ptr<T> &Global) {
  std::unique_ptr<T> Object = std::move(Global);
  Object.reset();
}

// A list of managed items (T derives from TManagedItem and can be made
// without arguments) that the service keeps as one JSON array under a CONFIG
// key. The list owns its items and carries its own lock (TLockableObjectList).
//
// Load takes the list's lock itself, so that it never refills the list while
// another thread walks it; Save, AsJson and SetAsJson take no lock of the
// list: their callers hold it. Load and Save take the database lock inside
// (lock order: the list's lock, then the database lock).
template <class T> class TManagedList : public TLockableObjectList<T> {
public:
  TManagedList() = default;
  virtual ~TManagedList() = default;

  // The CONFIG key under which the list is stored.
  virtual std::string GetConfigKey() const = 0;
  // Called after the list's content has been replaced; does nothing here.
  virtual void Updated() {}

  // Replaces the content with the items stored under GetConfigKey; a missing
  // row or a NULL value gives an empty list. Errors of the stored text
  // propagate as from SetAsJson, database errors as ESQLiteException.
  void Load() {
    TLockGuard<TManagedList> ListGuard(*this);
    this->Clear();
    std::string Text;
    bool Found = false;
    {
      TDBLock DBGuard(*Database);
      TQueryGuard Query(*Database, "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?");
      Database->SetParamAsString(1, GetConfigKey());
      if (Database->Next() && !Database->GetFieldByNameIsNull("PARAM_VALUE")) {
        Text = Database->GetFieldByNameAsString("PARAM_VALUE");
        Found = true;
      }
    }
    if (Found)
      SetAsJson(Text);
  }

  // Stores the whole list under GetConfigKey.
  void Save() {
    const std::string Text = AsJson();
    TDBLock DBGuard(*Database);
    TQueryGuard Query(*Database, "INSERT OR REPLACE INTO CONFIG VALUES (?, ?)");
    Database->SetParamAsString(1, GetConfigKey());
    Database->SetParamAsText(2, Text);
    Database->Exec();
  }

  // The list as a JSON array of the items' objects in list order, written
  // in plain ASCII (JsonAsciiText): every character below code 32 or above
  // code 127 is a JSON escape. An empty list gives "[]".
  std::string AsJson() const { return ManagedItemsToJson(*this); }

  // Replaces the content with the items of a JSON array text. Raises
  // EConvertError for a text that is not JSON, a value that is not an array,
  // an element that is not an object or an element that the item cannot
  // read; the list then holds the items read before that element.
  void SetAsJson(const std::string &Text) {
    this->Clear();
    ReadManagedItems(Text, [this](const TJsonValue &Element) {
      auto Item = std::make_unique<T>();
      Item->ReadFields(Element);
      this->Add(std::move(Item));
    });
  }
};
