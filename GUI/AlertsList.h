#pragma once
// Module GUI.AlertsList: the list dialog of managed items (TfmManagedList,
// with Add, Edit and Delete) and its alert-rule form TfmAlertList. The
// dialog holds the items it shows and a private connection to the service
// whose items they are, made from the device's host text and password and
// taken for ready at once (no session set-up), through which the rule editor
// tests rules. The caller sets the items' JSON, shows the dialog and on OK
// reads the JSON back; the dialog sends nothing else.
//
// UI thread only.

#include <memory>
#include <string>

#include <QAbstractListModel>

#include "GUI/BaseInputDialog.h"
#include "GUI/ManagedList.h"
#include "GUI/TreeData.h"

class QAction;
class QMenu;
class QPushButton;
class QTreeView;
class TfmManagedList;

// The rows of the list: one column, each row's text from the dialog.
class TManagedListModel : public QAbstractListModel {
  Q_OBJECT
public:
  TManagedListModel(const TfmManagedList &Dialog, QObject *Parent);
  int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
  QVariant data(const QModelIndex &Index, int Role = Qt::DisplayRole) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation,
                      int Role = Qt::DisplayRole) const override;
  // Takes the number of rows from the items again.
  void Reset();
  void RowChanged(int Row);
  QString Caption;

private:
  const TfmManagedList &FDialog;
  int FRows = 0;
};

class TfmManagedList : public TfmBaseDialogInput {
  Q_OBJECT
public:
  // Device is the device whose items are edited; its host text, password
  // and interval settings go into the private connection.
  TfmManagedList(TNodeDevice &Device, QWidget *Owner, TManagedItemClass ItemClass);
  // Frees the private connection (ending its worker), then the items.
  ~TfmManagedList() override;

  QTreeView *lvManagedList;
  TManagedListModel *lvManagedListModel;
  QPushButton *btAdd;
  QPushButton *btEdit;
  QPushButton *btDelete;
  QMenu *pmManaged;
  QAction *acAdd;
  QAction *acEdit;
  QAction *acDelete;
  QAction *pmiAdd;
  QAction *pmiEdit;
  QAction *pmiDelete;

  TManagedList &Items() { return *FItems; }
  const TManagedList &Items() const { return *FItems; }
  TNodeDevice &Device() { return *FDevice; }
  // The text of row Index.
  virtual std::string ItemText(const TManagedItem &Item) const = 0;
  // Edits Item in a dialog; true when the user confirmed.
  virtual bool EditItem(TManagedItem &Item) = 0;

  void acAddExecute();
  void acEditExecute();
  void acDeleteExecute();
  // acEdit: exactly one row selected; acDelete: at least one.
  void UpdateActions();

protected:
  void showEvent(QShowEvent *Event) override;

private:
  TManagedItemClass FItemClass;
  std::unique_ptr<TManagedList> FItems;
  std::unique_ptr<TNodeDevice> FDevice;
};

// The alert rules of one device: caption "Alerts", column "Description",
// each rule edited in TfmAddAlert.
class TfmAlertList : public TfmManagedList {
  Q_OBJECT
public:
  TfmAlertList(TNodeDevice &Device, QWidget *Owner);
  std::string ItemText(const TManagedItem &Item) const override;
  bool EditItem(TManagedItem &Item) override;
};
