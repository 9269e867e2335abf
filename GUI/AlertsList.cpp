/*
 * Implements a dialog that lists managed items in a one-column view, and the form of that dialog
 * for alert rules. TManagedListModel takes each row's text from the dialog's items through
 * ItemText and keeps its own row count, which only Reset refreshes. TfmManagedList owns the items
 * and its own connection to the device, runs Add, Edit and Delete through actions shared by the
 * buttons and the context menu, and leaves the text and editing of each item to subclasses.
 * TfmAlertList supplies those for alert rules and opens TfmAddAlert for each edit.
 */
#include "GUI/AlertsList.h"

#include <algorithm>

#include <QAction>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "Common/Alerts.h"
#include "GUI/AlertsAdd.h"

TManagedListModel::TManagedListModel(const TfmManagedList &Dialog, QObject *Parent)
    : QAbstractListModel(Parent), FDialog(Dialog) {}

// A flat list: only the invisible root has children, and the count is the one stored by the last
// Reset.
int TManagedListModel::rowCount(const QModelIndex &Parent) const {
  return Parent.isValid() ? 0 : FRows;
}

QVariant TManagedListModel::data(const QModelIndex &Index, int Role) const {
  // Rows are also checked against the live item count, so a row that the stored count still shows
  // after items were removed returns nothing instead of indexing past the list.
  if (!Index.isValid() || Role != Qt::DisplayRole || Index.row() < 0 ||
      Index.row() >= FDialog.Items().Count())
    return QVariant();
  try {
    return QString::fromStdString(FDialog.ItemText(*FDialog.Items()[Index.row()]));
  } catch (const std::exception &E) {
    return QString::fromUtf8(E.what());
  }
}

QVariant TManagedListModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Section == 0 && Orientation == Qt::Horizontal && Role == Qt::DisplayRole)
    return Caption;
  return QVariant();
}

// Must follow any Add or Delete on the items, since rowCount reports only the count stored here.
void TManagedListModel::Reset() {
  beginResetModel();
  FRows = FDialog.Items().Count();
  endResetModel();
}

void TManagedListModel::RowChanged(int Row) {
  emit dataChanged(index(Row), index(Row));
}

// ---------------------------------------------------------------------------

TfmManagedList::TfmManagedList(TNodeDevice &Device, QWidget *Owner, TManagedItemClass ItemClass)
    : TfmBaseDialogInput(Owner), FItemClass(ItemClass),
      FItems(std::make_unique<TManagedList>(ItemClass)),
      FDevice(NewThread<TNodeDevice>(Device.Host(), Device.Password(), Device.FoundAddress())) {
  setWindowTitle("%s");
  // The dialog works over its own device thread, made from the given device's host, password and
  // address. The speed and uptime switches and both intervals are copied so that the rule
  // sentences use that device's intervals.
  TDeviceSettings &Own = FDevice->Settings();
  const TDeviceSettings &Theirs = Device.Settings();
  Own.SetSpeedEnabled(Theirs.SpeedEnabled());
  Own.SetSpeedInterval(Theirs.SpeedInterval());
  Own.SetUptimeEnabled(Theirs.UptimeEnabled());
  Own.SetPingInterval(Theirs.PingInterval());
  FDevice->SetState(dsReady);

  lvManagedList = new QTreeView(this);
  lvManagedListModel = new TManagedListModel(*this, this);
  lvManagedList->setModel(lvManagedListModel);
  lvManagedList->setRootIsDecorated(false);
  lvManagedList->setUniformRowHeights(true);
  lvManagedList->setSelectionMode(QAbstractItemView::ExtendedSelection);
  lvManagedList->setSelectionBehavior(QAbstractItemView::SelectRows);
  lvManagedList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvManagedList->header()->setStretchLastSection(true);
  lvManagedList->setContextMenuPolicy(Qt::CustomContextMenu);
  lvManagedList->setMinimumSize(420, 200);

  acAdd = new QAction("Add...", this);
  acEdit = new QAction("Edit...", this);
  acDelete = new QAction("Delete", this);
  // Every action runs through this wrapper: the enabled states are refreshed before and after, and
  // an error from the handler is shown as a message.
  auto Run = [this](void (TfmManagedList::*Method)()) {
    return [this, Method] {
      UpdateActions();
      TDialogMessage::RunShowingErrors([this, Method] { (this->*Method)(); });
      UpdateActions();
    };
  };
  connect(acAdd, &QAction::triggered, this, Run(&TfmManagedList::acAddExecute));
  connect(acEdit, &QAction::triggered, this, Run(&TfmManagedList::acEditExecute));
  connect(acDelete, &QAction::triggered, this, Run(&TfmManagedList::acDeleteExecute));

  pmManaged = new QMenu(this);
  pmiAdd = acAdd;
  pmiEdit = acEdit;
  pmiDelete = acDelete;
  pmManaged->addAction(pmiAdd);
  pmManaged->addAction(pmiEdit);
  pmManaged->addAction(pmiDelete);
  connect(lvManagedList, &QTreeView::customContextMenuRequested, this, [this](const QPoint &Pos) {
    UpdateActions();
    pmManaged->popup(lvManagedList->viewport()->mapToGlobal(Pos));
  });
  // A double-click edits only when exactly one row is selected.
  connect(lvManagedList, &QTreeView::doubleClicked, this, [this] {
    UpdateActions();
    if (acEdit->isEnabled())
      acEdit->trigger();
  });
  connect(lvManagedList->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this] { UpdateActions(); });

  // Each button mirrors its action: a click triggers it, and a change in the action's enabled
  // state enables or disables the button.
  auto MakeButton = [this](QAction *Action) {
    auto *Button = new QPushButton(Action->text(), this);
    Button->setAutoDefault(false);
    connect(Button, &QPushButton::clicked, Action, &QAction::trigger);
    connect(Action, &QAction::changed, Button,
            [Button, Action] { Button->setEnabled(Action->isEnabled()); });
    return Button;
  };
  btAdd = MakeButton(acAdd);
  btEdit = MakeButton(acEdit);
  btDelete = MakeButton(acDelete);
  auto *Row = new QHBoxLayout;
  Row->addWidget(lvManagedList, 1);
  auto *Buttons = new QVBoxLayout;
  Buttons->addWidget(btAdd);
  Buttons->addWidget(btEdit);
  Buttons->addWidget(btDelete);
  Buttons->addStretch(1);
  Row->addLayout(Buttons);
  Content()->addLayout(Row);
  UpdateActions();
}

TfmManagedList::~TfmManagedList() {
  // The list goes before the items it shows (child widgets outlive this
  // body), then the connection, then the items.
  lvManagedList->setModel(nullptr);
  TNodeDevice::Free(std::move(FDevice));
  FItems.reset();
}

void TfmManagedList::showEvent(QShowEvent *Event) {
  TfmBaseDialogInput::showEvent(Event);
  lvManagedListModel->Reset();
  UpdateActions();
}

void TfmManagedList::UpdateActions() {
  // Edit needs exactly one selected row and Delete at least one; Add is never disabled here.
  const int Selected = lvManagedList->selectionModel()->selectedRows().size();
  acEdit->setEnabled(Selected == 1);
  acDelete->setEnabled(Selected >= 1);
}

void TfmManagedList::acAddExecute() {
  // The item class makes a blank item, which joins the list only if the editor is accepted;
  // otherwise it is freed on return.
  std::unique_ptr<TManagedItem> Item = FItemClass();
  if (!EditItem(*Item))
    return;
  FItems->Add(std::move(Item));
  lvManagedListModel->Reset();
}

void TfmManagedList::acEditExecute() {
  const QModelIndexList Rows = lvManagedList->selectionModel()->selectedRows();
  if (Rows.size() != 1)
    return;
  const int Row = Rows[0].row();
  // Only the edited row is repainted, since the count does not change.
  if (EditItem(*(*FItems)[Row]))
    lvManagedListModel->RowChanged(Row);
}

void TfmManagedList::acDeleteExecute() {
  QModelIndexList Rows = lvManagedList->selectionModel()->selectedRows();
  // Rows are deleted from the highest down, so each deletion leaves the rows still to be deleted
  // at their indexes; for example, selected rows 1 and 3 are deleted as 3, then 1.
  std::sort(Rows.begin(), Rows.end(),
            [](const QModelIndex &A, const QModelIndex &B) { return A.row() > B.row(); });
  for (const QModelIndex &Index : Rows)
    FItems->Delete(Index.row());
  lvManagedListModel->Reset();
}

// ---------------------------------------------------------------------------

TfmAlertList::TfmAlertList(TNodeDevice &Device, QWidget *Owner)
    : TfmManagedList(Device, Owner, &CreateManagedItem<TAlertItem>) {
  setWindowTitle("Alerts");
  // The header of the single column.
  lvManagedListModel->Caption = "Description";
}

std::string TfmAlertList::ItemText(const TManagedItem &Item) const {
  // dynamic_cast to a reference throws std::bad_cast for an item that is not an alert rule; data()
  // then shows that message as the row's text.
  return dynamic_cast<const TAlertItem &>(Item).ToString();
}

bool TfmAlertList::EditItem(TManagedItem &Item) {
  auto &Rule = dynamic_cast<TAlertItem &>(Item);
  // The editor is modal and uses the list's Device() for its intervals and its test. The rule is
  // written only when the editor is accepted, so Cancel leaves it unchanged.
  TfmAddAlert Editor(this, Device());
  Editor.LoadFromItem(Rule);
  if (Editor.exec() != QDialog::Accepted)
    return false;
  Editor.SaveToItem(Rule);
  return true;
}
