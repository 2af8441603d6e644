// Every fixed system path of the launcher and the daemon, named once.
//
// None of these can be changed from the environment or the command line:
// the daemon runs as root with the user's environment, so a path it opens,
// loads or runs must not be the user's to choose. Tests put their own files
// at these paths inside a private mount namespace instead.
#pragma once

// Authentication method of the node ("ZVSEC" or "COMPAT").
constexpr const char PM_SECURITY_FILE[] = "/etc/rinq.security";
// The cluster security library and its error-text library.
constexpr const char PM_ZUVA_SEC_LIB[] = "/usr/lib/libzv_sec.so";
constexpr const char PM_ZUVA_CU_LIB[] = "/usr/lib/libzv_cu.so";

// The daemon's node limits and priority classes.
constexpr const char PM_LIMITS_FILE[] = "/etc/rinq.limits";
constexpr const char PM_PRIORITY_FILE[] = "/etc/rinq.priority";
// The priority adjuster program.
constexpr const char PM_NIVELOR_PROGRAM[] = "/usr/bin/nivelor";

// The daemon program the batch scheduler starts (MP_VASKDSUFFIX may follow).
constexpr const char PM_VASKD_PROGRAM[] = "/etc/vaskdv4";
// The batch scheduler's client library when MP_RMLIB is not set.
constexpr const char PM_QB_LIB[] = "/usr/lib/libqbapi.so";

// The checkpoint product: its library, its checkpoint control library and
// the launcher's glue program.
constexpr const char PM_SNAV_LIB[] = "/usr/lib/libsnav.so";
constexpr const char PM_PLOV_LIB[] = "/usr/lib/libplov.so";
constexpr const char PM_SNAV_GLUE[] = "/opt/varnokhpc/orv.rinq/bin/.rinq_snav_glue";

// The network-services library.
constexpr const char PM_WEXD_LIB[] = "/opt/varnokhpc/klep/wexd/lib/wexd32/libwexd.so";

// The version script run for a sole "-v", and the formatted manual page
// that "-h" shows.
constexpr const char PM_KAVRPMS_PROGRAM[] = "/opt/varnokhpc/orv.rinq/bin/kavrpms";
constexpr const char RINQ_MAN_PAGE[] = "/usr/share/man/cat1/rinq.1";

// The message-passing library directory sent as LIBPATH by default.
constexpr const char PM_DEFAULT_LIBPATH[] = "/opt/varnokhpc/orv.rinq/lib/libmpi";
