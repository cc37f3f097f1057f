// The unixODBC driver manager, loaded when the program first opens an ODBC connection
// rather than at start-up (see core/shared_library.h): the functions the program calls are
// defined here with the declarations of <sql.h> and forward to the library.
#include <sql.h>
#include <sqlext.h>

#include "core/shared_library.h"

namespace {

// The soname the Debian package installs; the program was built against its headers.
constinit LazySharedLibrary odbcLibrary{"libodbc.so.2", "ODBC driver manager"};

}  // namespace

// Each entry gives the return type, the name, the parameter list and the same parameters again as
// a bare argument list. Both lists stand in their own parentheses because the preprocessor would
// otherwise split them at their commas. The second list must repeat the names of the first in the
// same order: swapping two arguments of a like type, such as the NameLength values of SQLConnect,
// would still compile and pass wrong lengths to the driver manager. The types have to agree with
// the declarations in the ODBC headers, since callers are compiled against those.
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLAllocHandle,
                      (SQLSMALLINT HandleType, SQLHANDLE InputHandle, SQLHANDLE *OutputHandle),
                      (HandleType, InputHandle, OutputHandle))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLBindCol,
                      (SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLSMALLINT TargetType,
                       SQLPOINTER TargetValue, SQLLEN BufferLength, SQLLEN *StrLen_or_Ind),
                      (StatementHandle, ColumnNumber, TargetType, TargetValue, BufferLength, StrLen_or_Ind))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLBindParameter,
                      (SQLHSTMT hstmt, SQLUSMALLINT ipar, SQLSMALLINT fParamType, SQLSMALLINT fCType,
                       SQLSMALLINT fSqlType, SQLULEN cbColDef, SQLSMALLINT ibScale, SQLPOINTER rgbValue,
                       SQLLEN cbValueMax, SQLLEN *pcbValue),
                      (hstmt, ipar, fParamType, fCType, fSqlType, cbColDef, ibScale, rgbValue, cbValueMax, pcbValue))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLConnect,
                      (SQLHDBC ConnectionHandle, SQLCHAR *ServerName, SQLSMALLINT NameLength1, SQLCHAR *UserName,
                       SQLSMALLINT NameLength2, SQLCHAR *Authentication, SQLSMALLINT NameLength3),
                      (ConnectionHandle, ServerName, NameLength1, UserName, NameLength2, Authentication, NameLength3))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLDescribeCol,
                      (SQLHSTMT StatementHandle, SQLUSMALLINT ColumnNumber, SQLCHAR *ColumnName,
                       SQLSMALLINT BufferLength, SQLSMALLINT *NameLength, SQLSMALLINT *DataType, SQLULEN *ColumnSize,
                       SQLSMALLINT *DecimalDigits, SQLSMALLINT *Nullable),
                      (StatementHandle, ColumnNumber, ColumnName, BufferLength, NameLength, DataType, ColumnSize,
                       DecimalDigits, Nullable))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLDisconnect, (SQLHDBC ConnectionHandle), (ConnectionHandle))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLExecDirect,
                      (SQLHSTMT StatementHandle, SQLCHAR *StatementText, SQLINTEGER TextLength),
                      (StatementHandle, StatementText, TextLength))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLExecute, (SQLHSTMT StatementHandle), (StatementHandle))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLFetch, (SQLHSTMT StatementHandle), (StatementHandle))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLFreeHandle, (SQLSMALLINT HandleType, SQLHANDLE Handle),
                      (HandleType, Handle))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLFreeStmt, (SQLHSTMT StatementHandle, SQLUSMALLINT Option),
                      (StatementHandle, Option))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLGetDiagRec,
                      (SQLSMALLINT HandleType, SQLHANDLE Handle, SQLSMALLINT RecNumber, SQLCHAR *Sqlstate,
                       SQLINTEGER *NativeError, SQLCHAR *MessageText, SQLSMALLINT BufferLength,
                       SQLSMALLINT *TextLength),
                      (HandleType, Handle, RecNumber, Sqlstate, NativeError, MessageText, BufferLength, TextLength))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLNumResultCols, (SQLHSTMT StatementHandle, SQLSMALLINT *ColumnCount),
                      (StatementHandle, ColumnCount))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLPrepare,
                      (SQLHSTMT StatementHandle, SQLCHAR *StatementText, SQLINTEGER TextLength),
                      (StatementHandle, StatementText, TextLength))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLSetEnvAttr,
                      (SQLHENV EnvironmentHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER StringLength),
                      (EnvironmentHandle, Attribute, Value, StringLength))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLSetStmtAttr,
                      (SQLHSTMT StatementHandle, SQLINTEGER Attribute, SQLPOINTER Value, SQLINTEGER StringLength),
                      (StatementHandle, Attribute, Value, StringLength))
QUORLIN_LAZY_FUNCTION(odbcLibrary, SQLRETURN, SQLTables,
                      (SQLHSTMT StatementHandle, SQLCHAR *CatalogName, SQLSMALLINT NameLength1, SQLCHAR *SchemaName,
                       SQLSMALLINT NameLength2, SQLCHAR *TableName, SQLSMALLINT NameLength3, SQLCHAR *TableType,
                       SQLSMALLINT NameLength4),
                      (StatementHandle, CatalogName, NameLength1, SchemaName, NameLength2, TableName, NameLength3,
                       TableType, NameLength4))
