#pragma once
// Module GUI.ManagedList: the console's list of managed items (alert rules
// while they are edited), with the JSON form the service stores and sends.

#include "Common/Types.h"

#include <memory>
#include <string>
#include <vector>

// An owning list of managed items of one class. Adding hands an item to the
// list; Delete, Clear, SetAsJson and destruction free items. Indexes out of
// range raise EListError. No lock: the UI thread alone uses it.
class TManagedList {
public:
  // ItemClass creates the items that SetAsJson reads.
  explicit TManagedList(TManagedItemClass ItemClass) : FManagedItemClass(ItemClass) {}
  TManagedList(const TManagedList &) = delete;
  TManagedList &operator=(const TManagedList &) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  TManagedItem *operator[](int Index) const;
  // Adds Item at the end; its index.
  int Add(std::unique_ptr<TManagedItem> Item);
  void Delete(int Index);
  void Clear() { FItems.clear(); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  // The items as one JSON array of their objects, in list order, in plain
  // ASCII (see ManagedItemsToJson); an empty list gives "[]".
  std::string AsJson() const { return ManagedItemsToJson(FItems); }
  // Clears the list, then reads a JSON array: each element becomes a new
  // item of the list's class that reads its GUID and members from it.
  // Raises EConvertError for a text that is not a JSON array (the list is
  // then empty) and for an element that is not an object; an item's
  // ReadFields error passes on. In the last two cases the items before the
  // failing element stay and the failing element's item is dropped.
  void SetAsJson(const std::string &Text);

private:
  void CheckIndex(int Index) const;

  TManagedItemClass FManagedItemClass;
  std::vector<std::unique_ptr<TManagedItem>> FItems;
};
