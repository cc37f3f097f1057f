// XrefGroupInfo: one cross-reference group of the profile (a subnode of
// database.cross_reference_groups), parsed: the database fields it holds in their order,
// how report queries treat it, and the layout of one aggregation record of the group.
//
// Each thread keeps its own list of groups, built on first request from the current
// profile and kept for the thread's life (built again when the thread works on another
// profile). Groups are looked up by number, their position among the subnodes from 0.
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class ConfigNode;

class XrefGroupInfo {
 public:
  // Builds the group from its node, the group number-th of the groups. An unknown field
  // name raises ERROR_UNKNOWN_DBFIELD_IN_XREF_GROUP; a missing fields node the lookup
  // error. The field type and aggregation codes come from the thread's arrays, filled
  // first when they do not cover every database field.
  XrefGroupInfo(ThreadStruct* ts, ConfigNode* groupNode, int64_t groupNumber);
  ~XrefGroupInfo();
  XrefGroupInfo(const XrefGroupInfo&) = delete;
  XrefGroupInfo& operator=(const XrefGroupInfo&) = delete;

  // Whether the group holds the database field (a linear search).
  bool ContainsField(int64_t databaseFieldNum) const;

  int64_t number = 0;
  sstring name;
  int64_t numberOfFields = 0;
  // The group's database field numbers, in the order of its fields node.
  int64_t* fieldNumbers = nullptr;
  // By database field number: the field's position in the group (-1 for the fields
  // outside it).
  int64_t* positionByField = nullptr;
  // Byte offset of each field's slot in an aggregation record, and the record's size:
  // slots from offset 8, each 8 bytes (16 for a unique field).
  int64_t* entryFieldOffsets = nullptr;
  int64_t entrySize = 8;
  // Position of the last string field in the group; 0 when there is none.
  int64_t lastStringField = 0;
  // False for a flat group: use_flat_table, or a group holding an integer field that is
  // not aggregated.
  bool hierarchical = true;
  bool disabled = false;
  sstring label;
  // Database field number of sort_by; -1 when it is absent, empty or no field's name.
  int64_t sortField = -1;
  sstring sortDirection;

 private:
  void Release();
};

// The number of cross-reference groups of the current profile (the thread's list is
// loaded first when it is empty).
int64_t get_number_of_xref_groups(ThreadStruct* ts);
// Group number n, which must lie below get_number_of_xref_groups.
XrefGroupInfo* get_xref_group_info(ThreadStruct* ts, int64_t n);
