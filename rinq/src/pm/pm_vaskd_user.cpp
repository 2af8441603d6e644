// Whether the daemon runs the job for the user the description names: the
// root check, the acknowledgement, the log's fate, the user and group
// lookups and, for a checkpointable job, the identity switch.
//
// A root daemon trusts the launcher's host to vouch for its user (remote
// user equivalence), so it first requires that the connection really
// comes from HOMENAME, and it never runs a job whose user is root, by
// number or by name. The log, created by root, is handed to the user only
// through its open descriptor, and moved only into a directory the user
// may write, through a descriptor of that directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pm_common.h"
#include "pm_common_security.h"
#include "pm_vaskd.h"

int sec_meth = 0;
passwd* passwd_struct = nullptr;
group* group_struct = nullptr;
char vaskd_logdir[VASKD_PATH_MAX] = "/tmp";
int logdir_found = 0;
int addetc = 0;
int (*vaskd_ruserok)(const char* rhost, int superuser, const char* ruser,
                     const char* luser) = ruserok;

namespace {

constexpr int LOOKUP_TRIES = 100;

passwd* copy_passwd(const passwd* p)
{
  auto* c = static_cast<passwd*>(pm_calloc(1, sizeof(passwd)));
  *c = *p;
  c->pw_name = pm_strdup(p->pw_name);
  c->pw_passwd = pm_strdup(p->pw_passwd != nullptr ? p->pw_passwd : "");
  c->pw_gecos = pm_strdup(p->pw_gecos != nullptr ? p->pw_gecos : "");
  c->pw_dir = pm_strdup(p->pw_dir != nullptr ? p->pw_dir : "");
  c->pw_shell = pm_strdup(p->pw_shell != nullptr ? p->pw_shell : "");
  return c;
}

group* copy_group(const group* g)
{
  auto* c = static_cast<group*>(pm_calloc(1, sizeof(group)));
  *c = *g;
  c->gr_name = pm_strdup(g->gr_name);
  c->gr_passwd = pm_strdup(g->gr_passwd != nullptr ? g->gr_passwd : "");
  size_t n = 0;
  while (g->gr_mem != nullptr && g->gr_mem[n] != nullptr)
    ++n;
  c->gr_mem = static_cast<char**>(pm_calloc(n + 1, sizeof(char*)));
  for (size_t i = 0; i < n; ++i)
    c->gr_mem[i] = pm_strdup(g->gr_mem[i]);
  return c;
}

passwd* lookup_user(const char* name)
{
  for (int i = 0; i < LOOKUP_TRIES; ++i)
    if (passwd* p = getpwnam(name))
      return copy_passwd(p);
  return nullptr;
}

bool listed_in(const group* g, const char* user)
{
  for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m)
    if (strcmp(*m, user) == 0)
      return true;
  return false;
}

} // namespace

group* lookup_group_by_name(const char* name)
{
  for (int i = 0; i < LOOKUP_TRIES; ++i)
    if (group* g = getgrnam(name))
      return copy_group(g);
  return nullptr;
}

bool user_in_group(const passwd* p, const group* g, const char* user)
{
  return g->gr_gid == p->pw_gid || listed_in(g, user);
}

namespace {

// ---- Root check

bool refuse_user_root()
{
  if (job.userid == 0)
    return true;
  passwd* p = getpwnam(job.username);
  return p != nullptr && p->pw_uid == 0;
}

in_addr_t peer_ipv4()
{
  if (peer_addr.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&peer_addr)->sin_addr.s_addr;
  const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&peer_addr);
  in_addr_t a;
  memcpy(&a, a6->sin6_addr.s6_addr + 12, 4);
  return a;
}

std::vector<in_addr_t> addresses_of(const char* host)
{
  std::vector<in_addr_t> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0)
    return out;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next)
    out.push_back(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(list);
  return out;
}

std::vector<in_addr_t> local_addresses()
{
  std::vector<in_addr_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET)
      out.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
  freeifaddrs(list);
  return out;
}

void refuse_equivalence(int rc, int err)
{
  vaskdReport(2, 213, my_hostname, job.username, job.homename);
  vaskd_log("username = <%s>\n", job.username);
  vaskd_log("homename = <%s>\n", job.homename);
  vaskd_log("rc = %d, errno = %d\n", rc, err);
  vaskd_log("error text:%s\n", strerror(err));
  const char* home = getenv("HOME");
  std::string rhosts = std::string(home != nullptr ? home : "") + "/.rhosts";
  struct stat st;
  int src = stat(rhosts.c_str(), &st);
  int serr = errno;
  vaskd_log("rc = %d from stat %s, errno = %d\n", src, rhosts.c_str(), src == 0 ? 0 : serr);
  if (src != 0)
    vaskd_log("error text:%s\n", strerror(serr));
  vaskd_exit(1);
}

void root_check()
{
  // The limits file reserves nodes for the scheduler; a description
  // without an environment block must not skip it.
  if (!envc_installed)
    pm_vaskd_read_limits();
  if (const char* qb = getenv("MP_USE_QB"); qb != nullptr && strcasecmp(qb, "yes") == 0)
    vaskdFatal(219, "Bexla", my_hostname);

  sec_meth = pm_sec_meth();
  if (sec_meth < 0) {
    int saved = vaskd_report_begin();
    pm_sec_meth_report(vaskd_cat, sec_meth, my_hostname);
    vaskd_report_end(saved, my_taskid);
    vaskd_exit(1);
  }
  if (sec_meth == SEC_METH_ZVSEC)
    vaskd_zvsec_sequence();

  if (refuse_user_root())
    vaskdFatal(216);
  char peer_text[INET_ADDRSTRLEN];
  in_addr_t peer = peer_ipv4();
  inet_ntop(AF_INET, &peer, peer_text, sizeof peer_text);
  if (!vaskd_peer_is_home(peer, addresses_of(job.homename), local_addresses())) {
    vaskd_log("The connection comes from %s, which is not an address of %s\n", peer_text,
              job.homename);
    vaskdFatal(213, my_hostname, job.username, job.homename);
  }

  vaskd_log("Doing ruserok() user validation \n");
  int rc = -1, err = 0;
  for (int i = 0; i < LOOKUP_TRIES; ++i) {
    errno = 0;
    rc = vaskd_ruserok(job.homename, 0, job.username, job.username);
    err = errno;
    if (rc == 0)
      break;
  }
  if (rc != 0)
    refuse_equivalence(rc, err);
  vaskd_log("User validation complete\n");
  vaskd_log("About to do user root chk\n");
}

// ---- Acceptance

void acknowledge()
{
  char ack[SSM_ACK_SIZE] = {};
  snprintf(ack, sizeof ack, "%d\n", sec_meth == SEC_METH_ZVSEC && home_zvsec ? 92 : 2);
  if (pm_SSM_write(1, ack, SSM_ACK_SIZE, SSM_ACK, my_taskid, SSM_HOME) != 0)
    vaskdFatal(639, "initial data");
  vaskd_log("task information parsed\n");
}

// Whether the user may create files in the directory: the permission bits
// of the class (owner, group, other) the user falls into, as the kernel
// would judge them.
bool user_may_write(const struct stat& st)
{
  const uid_t uid = passwd_struct->pw_uid;
  if (st.st_uid == uid)
    return (st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
  bool member = st.st_gid == passwd_struct->pw_gid;
  for (int i = 0; !member && i < LOOKUP_TRIES; ++i)
    if (group* g = getgrgid(st.st_gid)) {
      member = listed_in(g, passwd_struct->pw_name);
      break;
    }
  if (member)
    return (st.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
  return (st.st_mode & (S_IWOTH | S_IXOTH)) == (S_IWOTH | S_IXOTH);
}

void move_log_to_logdir()
{
  const char* dir = getenv("MP_VASKDLOG_DIR");
  if (dir == nullptr)
    return;
  if (strlen(dir) >= sizeof vaskd_logdir) {
    vaskd_log_close(true);
    return;
  }
  strcpy(vaskd_logdir, dir);
  int dfd = open(vaskd_logdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  if (dfd < 0 || fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || !user_may_write(st)) {
    if (dfd >= 0)
      close(dfd);
    vaskd_log_close(true);
    return;
  }
  logdir_found = 1;
  const size_t prefix = strlen(VASKD_LOG_DIR);
  const char* base = vaskd_logfile_name + prefix; // "/mplog..."
  std::string moved = std::string(vaskd_logdir) + base;
  if (moved.size() < sizeof vaskd_logfile_name &&
      renameat(AT_FDCWD, vaskd_logfile_name, dfd, base + 1) == 0)
    strcpy(vaskd_logfile_name, moved.c_str());
  else
    vaskd_log("mv of %s to %s failed, default (/tmp) used\n", vaskd_logfile_name, vaskd_logdir);
  close(dfd);
}

[[noreturn]] void switch_failed(const char* what, int err)
{
  vaskd_log("%s error - %s\n", what, strerror(err));
  vaskd_exit(1);
}

// Root daemon, checkpointable job: become the user before re-executing.
void identity_switch()
{
  addetc = 1;
  int rc = -1;
  for (int i = 0; i < LOOKUP_TRIES && rc != 0; ++i)
    rc = initgroups(job.username, group_struct->gr_gid);
  if (rc != 0) {
    int err = errno;
    vaskd_log("initgroups failed (*group_struct).gr_gid = %d\n", static_cast<int>(group_struct->gr_gid));
    vaskd_log("initgroups failed (*group_struct).gr_name = %s\n", group_struct->gr_name);
    vaskd_plain<652>(true, 2, err);
    vaskd_exit(1);
  }
  vaskd_log("after initgroups (*group_struct).gr_gid = %d\n", static_cast<int>(group_struct->gr_gid));
  vaskd_log("after initgroups (*group_struct).gr_name = %s\n", group_struct->gr_name);

  group* again = lookup_group_by_name(job.groupname);
  if (again == nullptr)
    vaskdFatal(256, job.groupname, my_hostname);
  group_struct = again;
  if (!user_in_group(passwd_struct, group_struct, job.username)) {
    vaskd_plain<259>(true, 2, job.username, job.groupname, my_hostname);
    vaskd_exit(1);
  }

  {
    int saved = setMessageDestination_noX(MSG_DEST_STDERR, 2);
    get_and_set_limits();
    setMessageDestination_noX(saved, 2);
  }
  if (vaskdlog) {
    log_limits(vaskd_lfp);
    vaskd_log("(*group_struct).gr_gid = %d\n", static_cast<int>(group_struct->gr_gid));
    vaskd_log("(*group_struct).gr_name = %s\n", group_struct->gr_name);
  }

  if (setgid(group_struct->gr_gid) != 0) {
    int err = errno;
    vaskd_plain<248>(false, 2, job.groupid);
    switch_failed("setgid", err);
  }
  if (setuid(passwd_struct->pw_uid) != 0) {
    int err = errno;
    vaskd_plain<214>(false, 2, job.userid);
    switch_failed("setuid", err);
  }
  // Only now: as the user, the kernel keeps the nice value within the
  // user's rights.
  if (setpriority(PRIO_PROCESS, 0, job.priority) != 0) {
    int err = errno;
    vaskd_plain<654>(false, 1, job.priority);
    vaskd_log("setpriority error - %s\n", strerror(err));
  }
  if (chdir(job.pwd) != 0) {
    int err = errno;
    vaskd_plain<215>(false, 2, job.pwd);
    switch_failed("chdir", err);
  }
  vaskd_log("userid, groupid and cwd set!\n");
  char cwd[VASKD_PATH_MAX];
  vaskd_log("current directory is %s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : job.pwd);
}

void accept_job()
{
  if (refuse_user_root())
    vaskdFatal(216);
  vaskd_log("User root check complete\n");

  if (job.libpath != nullptr)
    pm_putenv("LIBPATH", job.libpath);
  if (job.ld_library_path != nullptr && strcmp(job.ld_library_path, "_EMPTY_PATH_") != 0)
    pm_putenv("LD_LIBRARY_PATH", job.ld_library_path);

  acknowledge();

  if (vaskdlog && (job.vaskdlog & 1) == 0)
    vaskd_log_close(!rum);

  passwd_struct = lookup_user(job.username);
  if (passwd_struct == nullptr)
    vaskdFatal(255, job.username, my_hostname);
  group_struct = lookup_group_by_name(job.groupname);
  if (group_struct == nullptr)
    vaskdFatal(256, job.groupname, my_hostname);
  // Nodes may number their users differently from the home node; the tasks
  // run as the user the name gives.
  if (passwd_struct->pw_uid != static_cast<uid_t>(job.userid))
    vaskd_log("USERID %d of the home node is uid %d of %s on this node\n", job.userid,
              static_cast<int>(passwd_struct->pw_uid), job.username);

  if (!rum && vaskdlog)
    move_log_to_logdir();
  // Through the open descriptor: the name may sit in a directory the user
  // can change. A daemon that is not root already runs as the user.
  if (!rum && vaskdlog && fchown(fileno(vaskd_lfp), passwd_struct->pw_uid, passwd_struct->pw_gid) != 0)
    vaskd_log("chown of %s failed, errno is %d\n", vaskd_logfile_name, errno);

  if (snav_ckpt_enabled) {
    if (getuid() == 0)
      identity_switch();
    if (!rum)
      vaskd_reexec();
  }
}

} // namespace

bool vaskd_peer_is_home(in_addr_t peer, const std::vector<in_addr_t>& home,
                        const std::vector<in_addr_t>& local)
{
  for (in_addr_t h : home)
    if (h == peer)
      return true;
  // A loopback peer is this host itself: it speaks for a home name that
  // names this host.
  if ((ntohl(peer) >> 24) != 127)
    return false;
  for (in_addr_t h : home)
    for (in_addr_t l : local)
      if (h == l)
        return true;
  return false;
}

void vaskd_validate()
{
  if (getuid() == 0)
    root_check();
  accept_job();
}
