// The MariaDB client library, loaded when the program first talks to a MySQL or MariaDB
// server rather than at start-up (see core/shared_library.h): the functions the program
// calls are defined here with the declarations of <mysql.h> and forward to the library.
#include <mysql.h>

#include "core/shared_library.h"

namespace {

// The soname the Debian package installs; the program was built against its headers.
constinit LazySharedLibrary mariaDBLibrary{"libmariadb.so.3", "MariaDB client library"};

}  // namespace

QUORLIN_LAZY_FUNCTION(mariaDBLibrary, void, mysql_close, (MYSQL * sock), (sock))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, unsigned int, mysql_errno, (MYSQL * mysql), (mysql))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, const char *, mysql_error, (MYSQL * mysql), (mysql))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, MYSQL_FIELD *, mysql_fetch_fields, (MYSQL_RES * res), (res))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, unsigned long *, mysql_fetch_lengths, (MYSQL_RES * result), (result))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, MYSQL_ROW, mysql_fetch_row, (MYSQL_RES * result), (result))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, unsigned int, mysql_field_count, (MYSQL * mysql), (mysql))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, void, mysql_free_result, (MYSQL_RES * result), (result))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, MYSQL *, mysql_init, (MYSQL * mysql), (mysql))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, unsigned int, mysql_num_fields, (MYSQL_RES * res), (res))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, int, mysql_options, (MYSQL * mysql, enum mysql_option option, const void *arg),
                      (mysql, option, arg))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, MYSQL *, mysql_real_connect,
                      (MYSQL * mysql, const char *host, const char *user, const char *passwd, const char *db,
                       unsigned int port, const char *unix_socket, unsigned long clientflag),
                      (mysql, host, user, passwd, db, port, unix_socket, clientflag))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, int, mysql_real_query, (MYSQL * mysql, const char *q, unsigned long length),
                      (mysql, q, length))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, void, mysql_set_local_infile_handler,
                      (MYSQL * mysql, int (*local_infile_init)(void **, const char *, void *),
                       int (*local_infile_read)(void *, char *, unsigned int), void (*local_infile_end)(void *),
                       int (*local_infile_error)(void *, char *, unsigned int), void *userdata),
                      (mysql, local_infile_init, local_infile_read, local_infile_end, local_infile_error, userdata))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, MYSQL_RES *, mysql_use_result, (MYSQL * mysql), (mysql))
QUORLIN_LAZY_FUNCTION(mariaDBLibrary, unsigned int, mysql_warning_count, (MYSQL * mysql), (mysql))
