// What an item-number dictionary needs of the profile database that owns it, and of
// the current profile's database fields when it has no database object.
//
// The profile database implements ItemnumsDatabase; the database-field catalogue
// installs the field-information function at start-up. Until it does, a dictionary
// built without a database for a database field raises "not available yet".
#pragma once

#include <cstdint>

#include "core/sstring.h"

class ThreadStruct;
class Itemnums;

// The facts of one database field that shape its dictionary.
struct ItemnumsFieldInfo {
  sstring name;   // the field's name (its configuration node)
  sstring label;  // its label, for messages
  // Field type code: 1 string, 2 int, 3 float, 4 int, 5 unique, 6 unnormalized_string.
  int64_t type = 1;
  // itemnums_hash_function: 0 mult_sum_c_i, 1 mult_sum_c_i_8, 2 shift_sum, 3 rand_sum,
  // 4 rand_sum_shift.
  int64_t hashFunction = 0;
  bool caseSensitive = false;
  // The field holds the log's host (its texts are kept in the compact host form).
  bool hostField = false;
};

class ItemnumsDatabase {
 public:
  virtual ~ItemnumsDatabase() = default;
  // The folder that holds one dictionary folder per field.
  virtual sstring GetItemsDirectory(ThreadStruct* ts) = 0;
  virtual void GetItemnumsFieldInfo(ThreadStruct* ts, int64_t databaseFieldNum,
                                    ItemnumsFieldInfo& info) = 0;
  // The field's dictionary, created on first use (not yet opened).
  virtual Itemnums* GetItemnums(ThreadStruct* ts, int64_t databaseFieldNum) = 0;
  // Destroys the field's dictionary (which writes its header) and forgets it.
  virtual void CloseItemnums(ThreadStruct* ts, int64_t databaseFieldNum) = 0;
};

// Field information of the current profile's database field, for dictionaries built
// without a database object. Returns false when the field does not exist.
using ItemnumsFieldInfoFunction = bool (*)(ThreadStruct* ts, int64_t databaseFieldNum,
                                           ItemnumsFieldInfo& info);
void SetItemnumsFieldInfoFunction(ItemnumsFieldInfoFunction function);
ItemnumsFieldInfoFunction GetItemnumsFieldInfoFunction();
