// The GeoIP library, loaded when a location is first looked up rather than at start-up
// (see core/shared_library.h): the functions the program calls are defined here with the
// declarations of <GeoIP.h> and <GeoIPCity.h> and forward to the library.
#include <GeoIP.h>
#include <GeoIPCity.h>

#include "core/shared_library.h"

namespace {

// The soname the Debian package installs; the program was built against its headers.
constinit LazySharedLibrary geoIPLibrary{"libGeoIP.so.1", "GeoIP library"};

}  // namespace

QUORLIN_LAZY_FUNCTION(geoIPLibrary, void, GeoIPRecord_delete, (GeoIPRecord * gir), (gir))
QUORLIN_LAZY_FUNCTION(geoIPLibrary, const char *, GeoIP_country_name_by_addr, (GeoIP * gi, const char *addr),
                      (gi, addr))
QUORLIN_LAZY_FUNCTION(geoIPLibrary, unsigned char, GeoIP_database_edition, (GeoIP * gi), (gi))
QUORLIN_LAZY_FUNCTION(geoIPLibrary, void, GeoIP_delete, (GeoIP * gi), (gi))
QUORLIN_LAZY_FUNCTION(geoIPLibrary, char *, GeoIP_name_by_addr, (GeoIP * gi, const char *addr), (gi, addr))
QUORLIN_LAZY_FUNCTION(geoIPLibrary, char *, GeoIP_name_by_name, (GeoIP * gi, const char *host), (gi, host))
QUORLIN_LAZY_FUNCTION(geoIPLibrary, GeoIP *, GeoIP_open, (const char *filename, int flags), (filename, flags))
QUORLIN_LAZY_FUNCTION(geoIPLibrary, char **, GeoIP_range_by_ip, (GeoIP * gi, const char *addr), (gi, addr))
QUORLIN_LAZY_FUNCTION(geoIPLibrary, void, GeoIP_range_by_ip_delete, (char **ptr), (ptr))
QUORLIN_LAZY_FUNCTION(geoIPLibrary, GeoIPRecord *, GeoIP_record_by_addr, (GeoIP * gi, const char *addr), (gi, addr))
QUORLIN_LAZY_FUNCTION(geoIPLibrary, const char *, GeoIP_region_name_by_code,
                      (const char *country_code, const char *region_code), (country_code, region_code))
QUORLIN_LAZY_FUNCTION(geoIPLibrary, int, GeoIP_set_charset, (GeoIP * gi, int charset), (gi, charset))
