// The daemon's side of the cluster-security exchange (root daemon, method
// "ZVSEC"): start the security service, log in as the daemon's service,
// bind the connection; when the launcher asked for it (SECONHOME), take
// its mechanism list and context tokens until the library reports the
// context complete, then check the user's identity.
//
// Every message written here goes on descriptor 1 from my_taskid to the
// launcher. Only buffers the library filled are given back to it; the
// launcher's list and tokens live in our own SSM payloads.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "pm_common.h"
#include "pm_common_security.h"
#include "pm_vaskd.h"

namespace {

constexpr unsigned SEC_FLAGS = 0x10;
constexpr unsigned SEC_SOCKET_FLAGS = SEC_FLAGS | 0x12000000;

sec_status_t status;
sec_token_t security_token = nullptr;
sec_token_t context_token = nullptr;
sec_token_t identity_token = nullptr;

time_t last_mark = 0;

// The timing line before a library call.
void mark(const char* before)
{
  time_t now = time(nullptr);
  vaskd_log("%s...elapsed time is %d, current TOD is %d\n", before,
            static_cast<int>(now - last_mark), static_cast<int>(now));
  last_mark = now;
}

// Message 449 with the library's description of its last failure.
void report_error_text()
{
  void* error = nullptr;
  char* text = nullptr;
  zv_cu_get_error_1()(&error);
  zv_cu_get_errmsg_1()(error, &text);
  vaskdReport(2, 449, text != nullptr ? text : "");
  zv_cu_rel_errmsg_1()(text);
  zv_cu_rel_error_1()(error);
}

// A failed call marked (e): its report, then the error text for code 3.
template <int N, class... A>
[[noreturn]] void failed(int rc, const A&... a)
{
  vaskdReport(2, N, a...);
  if (rc == 3)
    report_error_text();
  vaskd_exit(1);
}

void release(sec_buffer_t& b)
{
  if (b.value != nullptr)
    zv_sec_release_buffer()(&b);
  b = sec_buffer_t{0, nullptr};
}

// Reads the next exchange message, which must be of type want.
char* read_exchange(int want, int* length, const char* what)
{
  char* payload = nullptr;
  int type = 0, source = 0, dest = 0;
  int rc = pm_SSM_read(0, &payload, length, &type, &source, &dest);
  if (rc == 0 && type == want)
    return payload;
  vaskd_log("vaskd: error reading %s, SSM_type is %d, rc from SSM read is %d\n", what,
            rc == 0 ? type : 0, rc);
  free(payload);
  if (want == SSM_SEC_MECHS)
    vaskdFatal(680, my_hostname);
  vaskdFatal(700, my_hostname);
}

void answer_launcher()
{
  int length = 0;
  char* theirs_bytes = read_exchange(SSM_SEC_MECHS, &length, "security mechanism");
  // The launcher sends its list with a NUL behind it.
  sec_buffer_t theirs{static_cast<uint32_t>(length > 0 ? length - 1 : 0), theirs_bytes};
  sec_buffer_t reconciled{0, nullptr};
  mark("Before sec_reconcile_auth_methods");
  int rc = zv_sec_reconcile_auth_methods()(&theirs, &reconciled);
  if (rc != 0)
    vaskdFatal(690, my_hostname, rc);
  if (pm_SSM_write(1, reconciled.value, static_cast<int>(reconciled.length), SSM_SEC_MECHS,
                   my_taskid, SSM_HOME) != 0)
    vaskdFatal(639, "security mechanism");
  vaskd_log("ZVSec reconciled security mechanism information passed to home node.\n");
  free(theirs_bytes);
  release(reconciled);

  do {
    char* token = read_exchange(SSM_SEC_CONTEXT, &length, "security credentials");
    sec_buffer_t incoming{static_cast<uint32_t>(length), token};
    sec_buffer_t outgoing{0, nullptr};
    mark("Before sec_receive_sec_context");
    rc = zv_sec_receive_sec_context()(&status, security_token, &incoming, context_token,
                                      &outgoing);
    vaskd_log("ZVSec security context information received, rc = %d \n", rc);
    free(token);
    // 0 complete, 1 one more token; anything else is a failure.
    if (rc != 0 && rc != 1)
      failed<450>(rc, my_hostname, rc);
    if (outgoing.length > 0) {
      if (pm_SSM_write(1, outgoing.value, static_cast<int>(outgoing.length),
                       rc == 1 ? SSM_SEC_CONTEXT : SSM_SEC_DONE, my_taskid, SSM_HOME) != 0)
        vaskdFatal(639, "security context");
      vaskd_log("ZVSec security context information passed to home node\n");
    }
    release(outgoing);
  } while (rc == 1);

  mark("Before sec_create_id_context");
  rc = zv_sec_create_id_context()(&status, security_token, 1, context_token, &identity_token);
  if (rc != 0)
    failed<451>(rc, my_hostname, rc);
  mark("Before sec_user_valid");
  rc = zv_sec_user_valid()(&status, identity_token, job.username);
  if (rc != 0)
    failed<452>(rc, job.username, my_hostname, rc);
  mark("ZVSec security authorization complete ");
}

// The libraries load under the daemon's own library path, not the job's.
int load_libraries()
{
  const char* job_value = getenv("LIBPATH");
  std::string job_libpath = job_value != nullptr ? job_value : "";
  unsetenv("LIBPATH");
  int rc = dlopen_and_get_zuva_syms(vaskd_cat);
  if (job_value != nullptr)
    setenv("LIBPATH", job_libpath.c_str(), 1);
  return rc;
}

} // namespace

void vaskd_zvsec_sequence()
{
  _sayDebug_noX(1, "RINQ security method is ZVSEC ");
  last_mark = time(nullptr);
  vaskd_log("Before sec_start...taking timings, current TOD is %d\n", static_cast<int>(last_mark));
  if (load_libraries() != 0)
    exit(255);

  int rc = zv_sec_start()(&status, SEC_FLAGS, &security_token);
  if (rc != 0) {
    vaskdReport(2, 444, my_hostname, rc);
    report_error_text();
    vaskd_exit(1);
  }
  mark("Before sec_login_as_service");
  rc = zv_sec_login_as_service()(&status, "zvvaskd", security_token);
  if (rc != 0)
    failed<448>(rc, my_hostname, rc);
  mark("Before sec_setup_socket");
  rc = zv_sec_setup_socket()(security_token, 1, SEC_SOCKET_FLAGS, 0, &context_token);
  if (rc != 0)
    vaskdFatal(445, my_hostname, my_taskid, rc);
  if (home_zvsec)
    answer_launcher();
}
