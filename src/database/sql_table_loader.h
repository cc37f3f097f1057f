// SQLTableLoader: the bulk loader of one table (rows collected in blocks and sent with
// one statement, one sqlldr run or one ODBC execute per block). Declared here with what
// the database object needs of it, its destructor (which finishes the load), until the
// loader itself is built.
#pragma once

class SQLTableLoader {
 public:
  virtual ~SQLTableLoader() = default;
};
