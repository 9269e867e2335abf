/*
 * Keeps an owning vector of managed items. Add and Delete change it by index after a bounds check,
 * and SetAsJson rebuilds it from a JSON array, making each element's item with the list's
 * item-class function.
 */
#include "GUI/ManagedList.h"

TManagedItem *TManagedList::operator[](int Index) const {
  CheckIndex(Index);
  return FItems[Index].get();
}

int TManagedList::Add(std::unique_ptr<TManagedItem> Item) {
  FItems.push_back(std::move(Item));
  return Count() - 1;
}

void TManagedList::Delete(int Index) {
  CheckIndex(Index);
  FItems.erase(FItems.begin() + Index);
}

void TManagedList::SetAsJson(const std::string &Text) {
  Clear();
  ReadManagedItems(Text, [this](const TJsonValue &Element) {
    // If ReadFields throws, this item is freed with its unique_ptr, while the items pushed before
    // it stay in the list.
    std::unique_ptr<TManagedItem> Item = FManagedItemClass();
    Item->ReadFields(Element);
    FItems.push_back(std::move(Item));
  });
}

void TManagedList::CheckIndex(int Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError(Format("List index out of bounds (%d)", Index));
}
