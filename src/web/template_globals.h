// The template globals: values under `internal` that language texts and templates read
// (the version, the platform, the data directory, the product's identity texts). Set by
// every run and by the help text; never saved.
#pragma once

class ThreadStruct;

// Sets internal._VERSION, VERSION, _PLATFORM, HAVE_MYSQL, HAVE_ODBC, HTTP_HOST,
// VEDIVUZIDARINFO_DIRECTORY, CGI_MODE, RUNNING_USERNAME, HTTP_USER_AGENT, the identity
// texts (PRODUCT, default_product_name, PRODUCT_EXECUTABLE, PRODUCT_EXECUTABLE_DOCS,
// PRODUCT_EXECUTABLE_DOCS_WIN32, SUPPORT_EMAIL, PRODUCT_URL, COPYRIGHT_HOLDER),
// directory_divider, ARCH, SQL_INT_NULL and OUTPUT_MAP_CHARS; keeps the traceback tag
// of the current language. The root and the current language keep the modified state
// they had.
void set_template_globals(ThreadStruct* ts);
