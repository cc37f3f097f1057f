/*
 * Turns the cross-reference group nodes of the current profile into XrefGroupInfo objects and
 * hands them out by number. Both public functions go through ThreadGroups, which checks that the
 * thread's list still belongs to the current profile and builds it when it is empty, so either one
 * can raise a configuration error. The constructor reads a group's options first, then resolves
 * its field names to database field numbers, then lays out the record from those fields' types.
 * The list in ThreadStruct owns the groups.
 */
#include "database/xref_group_info.h"

#include <list>

#include "config/config_node.h"
#include "config/globals_struct.h"
#include "core/errors.h"
#include "core/memory_manager.h"
#include "core/numbers.h"
#include "core/raise_text.h"
#include "core/thread_struct.h"
#include "database/database_field_info.h"

namespace {

int64_t* AllocateArray(ThreadStruct* ts, int64_t count, const char* description) {
  // One spare entry: an empty group still gets an array.
  return static_cast<int64_t*>(MM_ALLOCATE(ts, (count + 1) * static_cast<int64_t>(sizeof(int64_t)), description));
}

void ClearList(std::list<XrefGroupInfo*>& groups) {
  for (XrefGroupInfo* group : groups) delete group;
  groups.clear();
}

// The thread's list, for the current profile: a list built for another profile (or for
// a profile node since freed) is dropped; an empty one is built, and installed only
// when every group was built, so that a bad group never leaves a shorter list behind.
std::list<XrefGroupInfo*>& ThreadGroups(ThreadStruct* ts) {
  ConfigNode* profile = ts->gs != nullptr ? ts->gs->currentProfile : nullptr;
  // The address alone does not identify a profile, since a new node can take a freed one's place;
  // the incarnation tells them apart. The null test comes first because the incarnation is read
  // through the pointer.
  bool sameProfile = profile == ts->xrefGroupInfosProfile &&
                     (profile == nullptr || profile->incarnation == ts->xrefGroupInfosProfileIncarnation);
  // The stored profile and incarnation stay as they were until a build succeeds. That does no
  // harm: an empty list is built again whatever they say.
  if (!sameProfile) ClearList(ts->xrefGroupInfos);
  if (!ts->xrefGroupInfos.empty()) return ts->xrefGroupInfos;
  if (profile == nullptr) RAISE_INTERNAL_MISC(ts);
  ConfigNode* groupsNode = profile->GetSubnode(ts, "database.cross_reference_groups", false, true, false, true);
  std::list<XrefGroupInfo*> built;
  try {
    const int64_t count = groupsNode->NumNodes(ts);
    for (int64_t i = 0; i < count; i++) built.push_back(new XrefGroupInfo(ts, groupsNode->SubnodeAt(i), i));
  } catch (...) {
    ClearList(built);
    throw;
  }
  // The thread's list is empty here, so built ends up empty and its destructor has no groups to
  // lose.
  ts->xrefGroupInfos.swap(built);
  ts->xrefGroupInfosProfile = profile;
  ts->xrefGroupInfosProfileIncarnation = profile->incarnation;
  return ts->xrefGroupInfos;
}

}  // namespace

XrefGroupInfo::XrefGroupInfo(ThreadStruct* ts, ConfigNode* groupNode, int64_t groupNumber) {
  try {
    number = groupNumber;
    name = groupNode->GetName();
    ConfigNode* flat = groupNode->GetSubnode(ts, "use_flat_table", false, false, false, false);
    // Without use_flat_table the group starts out hierarchical; the field loop below can still
    // turn that off.
    hierarchical = flat != nullptr ? !flat->GetBoolValue(ts) : true;
    ConfigNode* labelNode = groupNode->GetSubnode(ts, "label", false, false, false, false);
    // A group without a label shows its number: the third group gets "2".
    label = labelNode != nullptr ? sstring(labelNode->GetStringValue(ts)) : DecimalText(number);
    ConfigNode* sortBy = groupNode->GetSubnode(ts, "sort_by", false, false, false, false);
    if (sortBy != nullptr && sortBy->GetStringValue(ts)[0] != 0)
      sortField = get_database_field_num(ts, sortBy->GetStringValue(ts));
    ConfigNode* direction = groupNode->GetSubnode(ts, "sort_direction", false, false, false, false);
    if (direction != nullptr) sortDirection = direction->GetStringValue(ts);
    ConfigNode* disabledNode = groupNode->GetSubnode(ts, "disabled", false, false, false, false);
    disabled = disabledNode != nullptr && disabledNode->GetBoolValue(ts);

    ConfigNode* fields = groupNode->GetSubnode(ts, "fields", false, true, false, false);
    const int64_t databaseFields = get_number_of_database_fields(ts);
    // The loops below index both arrays by database field number without a bounds check, so both
    // must cover every field first.
    if (static_cast<int64_t>(ts->databaseFieldTypes.size()) != databaseFields ||
        static_cast<int64_t>(ts->databaseFieldAggregationOperators.size()) != databaseFields)
      CacheDatabaseFieldTypes(ts);
    numberOfFields = fields->NumNodes(ts);
    fieldNumbers = AllocateArray(ts, numberOfFields, "allocating database field numbers array");
    positionByField = AllocateArray(ts, databaseFields, "allocating database field positions array");
    for (int64_t d = 0; d < databaseFields; d++) positionByField[d] = -1;
    for (int64_t i = 0; i < numberOfFields; i++) {
      const char* fieldName = fields->SubnodeAt(i)->GetName();
      int64_t d = get_database_field_num(ts, fieldName);
      // Must precede the writes below, because d indexes positionByField and the type arrays.
      if (d < 0 || d >= databaseFields) {
        SetErrorParameter(ts, 1, sstring(fieldName));
        RAISE_MESSAGE(ts, "$lang_messages.ERROR_UNKNOWN_DBFIELD_IN_XREF_GROUP");
      }
      fieldNumbers[i] = d;
      // For a field listed twice, fieldNumbers keeps both entries and this keeps the later
      // position.
      positionByField[d] = i;
      if (hierarchical && ts->databaseFieldAggregationOperators[static_cast<size_t>(d)] == AGGREGATION_NONE &&
          ts->databaseFieldTypes[static_cast<size_t>(d)] == DATABASE_FIELD_TYPE_INT)
        hierarchical = false;
    }

    // The record: an 8-byte head, then one aligned slot per field.
    entryFieldOffsets = AllocateArray(ts, numberOfFields, "allocating database entry field offsets array");
    // Example: string, unique and integer fields get offsets 8, 16 and 32, and entrySize becomes
    // 40.
    int64_t offset = 8;
    for (int64_t i = 0; i < numberOfFields; i++) {
      entryFieldOffsets[i] = offset;
      int32_t type = ts->databaseFieldTypes[static_cast<size_t>(fieldNumbers[i])];
      offset += type == DATABASE_FIELD_TYPE_UNIQUE ? 16 : 8;
      if (type == DATABASE_FIELD_TYPE_STRING) lastStringField = i;
    }
    entrySize = offset;
  } catch (...) {
    // A constructor that throws never has its destructor run, so the arrays allocated so far are
    // freed here.
    Release();
    throw;
  }
}

XrefGroupInfo::~XrefGroupInfo() { Release(); }

void XrefGroupInfo::Release() {
  if (fieldNumbers != nullptr) MM_FREE(fieldNumbers);
  if (positionByField != nullptr) MM_FREE(positionByField);
  if (entryFieldOffsets != nullptr) MM_FREE(entryFieldOffsets);
  fieldNumbers = positionByField = entryFieldOffsets = nullptr;
}

bool XrefGroupInfo::ContainsField(int64_t databaseFieldNum) const {
  // Comparing values instead of indexing positionByField lets any number be asked about: -1, as in
  // an unset sortField, gives false.
  for (int64_t i = 0; i < numberOfFields; i++)
    if (fieldNumbers[i] == databaseFieldNum) return true;
  return false;
}

int64_t get_number_of_xref_groups(ThreadStruct* ts) { return static_cast<int64_t>(ThreadGroups(ts).size()); }

// The pointer stays owned by the thread's list and dies when a later call finds another profile
// and clears that list, so don't keep it across a profile change.
XrefGroupInfo* get_xref_group_info(ThreadStruct* ts, int64_t n) {
  std::list<XrefGroupInfo*>& groups = ThreadGroups(ts);
  if (n < 0 || n >= static_cast<int64_t>(groups.size())) RAISE_INTERNAL_MISC(ts);
  auto it = groups.begin();
  std::advance(it, n);
  return *it;
}
