// The OpenLDAP client library, loaded when a configuration first opens an LDAP session
// rather than at start-up (see core/shared_library.h): the functions the program calls are
// defined here with the declarations of <ldap.h> and forward to the library. ber_free
// belongs to liblber, which libldap loads with it; the lookup searches both.
#include <ldap.h>

#include "core/shared_library.h"

namespace {

// The soname the Debian package installs; the program was built against its headers.
constinit LazySharedLibrary ldapLibrary{"libldap-2.5.so.0", "LDAP client library"};

}  // namespace

QUORLIN_LAZY_FUNCTION(ldapLibrary, char *, ldap_err2string, (int err), (err))
QUORLIN_LAZY_FUNCTION(ldapLibrary, char *, ldap_first_attribute, (LDAP * ld, LDAPMessage *entry, BerElement **ber),
                      (ld, entry, ber))
QUORLIN_LAZY_FUNCTION(ldapLibrary, LDAPMessage *, ldap_first_entry, (LDAP * ld, LDAPMessage *chain), (ld, chain))
QUORLIN_LAZY_FUNCTION(ldapLibrary, char *, ldap_get_dn, (LDAP * ld, LDAPMessage *entry), (ld, entry))
QUORLIN_LAZY_FUNCTION(ldapLibrary, int, ldap_get_option, (LDAP * ld, int option, void *outvalue),
                      (ld, option, outvalue))
QUORLIN_LAZY_FUNCTION(ldapLibrary, struct berval **, ldap_get_values_len,
                      (LDAP * ld, LDAPMessage *entry, const char *target), (ld, entry, target))
QUORLIN_LAZY_FUNCTION(ldapLibrary, int, ldap_initialize, (LDAP * *ldp, const char *url), (ldp, url))
QUORLIN_LAZY_FUNCTION(ldapLibrary, void, ldap_memfree, (void *p), (p))
QUORLIN_LAZY_FUNCTION(ldapLibrary, int, ldap_msgfree, (LDAPMessage * lm), (lm))
QUORLIN_LAZY_FUNCTION(ldapLibrary, char *, ldap_next_attribute, (LDAP * ld, LDAPMessage *entry, BerElement *ber),
                      (ld, entry, ber))
QUORLIN_LAZY_FUNCTION(ldapLibrary, LDAPMessage *, ldap_next_entry, (LDAP * ld, LDAPMessage *entry), (ld, entry))
QUORLIN_LAZY_FUNCTION(ldapLibrary, int, ldap_sasl_bind_s,
                      (LDAP * ld, const char *dn, const char *mechanism, struct berval *cred, LDAPControl **serverctrls,
                       LDAPControl **clientctrls, struct berval **servercredp),
                      (ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp))
QUORLIN_LAZY_FUNCTION(ldapLibrary, int, ldap_search_ext_s,
                      (LDAP * ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                       LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout, int sizelimit,
                       LDAPMessage **res),
                      (ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout, sizelimit, res))
QUORLIN_LAZY_FUNCTION(ldapLibrary, int, ldap_set_option, (LDAP * ld, int option, const void *invalue),
                      (ld, option, invalue))
QUORLIN_LAZY_FUNCTION(ldapLibrary, int, ldap_unbind_ext_s, (LDAP * ld, LDAPControl **serverctrls, LDAPControl **clientctrls),
                      (ld, serverctrls, clientctrls))
QUORLIN_LAZY_FUNCTION(ldapLibrary, void, ldap_value_free_len, (struct berval * *vals), (vals))
QUORLIN_LAZY_FUNCTION(ldapLibrary, void, ber_free, (BerElement * ber, int freebuf), (ber, freebuf))
