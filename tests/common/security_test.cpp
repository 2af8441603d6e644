// The authentication-method file and the loading of the cluster security
// library, at their fixed paths: each test runs in a forked child inside a
// private mount namespace with /etc and /usr/lib overlaid, so the files and
// the stand-in libraries it puts there never reach the host.
#include <dirent.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "pm_common_paths.h"
#include "pm_common_security.h"
#include "private_mounts.h"
#include "support/catalog_fixture.h"
#include "support/child.h"

namespace {

// Ends in a slash, because the tests append bare file names to it.
const std::string STANDINS = TEST_BIN_DIR "/standins/";

// Counts the entries of /proc/self/fd, which include ".", ".." and the descriptor opendir itself
// holds. The figure is therefore too high by a constant, and only the difference between two calls
// means anything.
int open_descriptors()
{
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr)
    ++n;
  // Without this each count would leave a descriptor behind, and the next one would come out
  // higher and look like a leak in the code under test.
  closedir(d);
  return n;
}

// The paths passed here are the fixed system ones, so call this only from a body run by
// in_private_mounts; elsewhere it would write to the host's own files.
void put_file(const char* path, const std::string& content) { write_file(path, content); }

// Copies by reading the whole file into memory. It ends the process on a bad source, so it too
// belongs only in a child, where the exit code 1 becomes a failed expectation in
// in_private_mounts.
void put_copy(const char* path, const std::string& from)
{
  std::string bytes = read_file(from);
  if (bytes.empty()) {
    printf("SETUP %s is missing or empty (build the stand-ins)\n", from.c_str());
    exit(1);
  }
  write_file(path, bytes);
}

// Runs body in a child with private /etc and /usr/lib; the child's standard
// output is returned. A failed set-up fails the test.
ChildResult in_private_mounts(const std::function<void()>& body)
{
  // Made by the parent before the child starts, and kept until the child's result is in, since the
  // overlays rest on this directory.
  TempDir scratch;
  ChildResult r = run_in_child([&] {
    std::string err = overlay_in_private_namespace(scratch.path(), {"/etc", "/usr/lib"});
    // Leaving here keeps body from running against the real /etc and /usr/lib when the overlay
    // could not be set up.
    if (!err.empty()) {
      printf("SETUP %s\n", err.c_str());
      exit(1);
    }
    body();
  });
  // A gtest expectation that failed inside the child would be lost with that process, so bodies
  // print what they saw and the parent compares it. EXPECT rather than ASSERT lets r still reach
  // the caller, which can then show its own mismatch.
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r;
}

// %N in NLSPATH stands for the catalog name, so the lookup goes to kavrinq.cat in CATALOG_DIR. The
// environment must be set before the catalog is opened; the callers run in a child, so the change
// does not reach other tests.
void open_catalog(MsgCatalog** cat)
{
  setenv("NLSPATH", CATALOG_DIR "/%N", 1);
  setenv("LANG", "C", 1);
  *cat = initMessage_noX("kavrinq.cat", 1, rinq_msgtbl);
}

struct MethodRow {
  const char* name;
  std::string file; // "<absent>" for no file
  // Whether an empty file is put at each library's path. Empty files are enough for a result of 1,
  // so pm_sec_meth looks for the libraries without loading them.
  bool sec_lib, cu_lib;
  // 1 is ZVSEC with both libraries, 2 is COMPAT, -1 an unknown line or no method at all, -2 a
  // second method line, -3 no file, -4 ZVSEC with a library absent.
  int want;
};

TEST(SecurityMethodFile, FormatRules)
{
  // An empty string cannot mark the missing file, because an empty file is a case of its own: it
  // gives -1, the missing one -3.
  const std::string absent = "<absent>";
  // Some rows fix which finding wins: ZVSEC twice without libraries gives -2, not -4, so the whole
  // file is judged before the libraries are looked for. The long comments probe the line length:
  // "#" and 77 letters make 78 characters and the COMPAT after them still counts (2), while one
  // letter more leaves a remainder that is read as an unknown line (-1).
  const MethodRow rows[] = {
    {"comment, empty line, compat in lower case", "# site policy\n\ncompat\n", false, false, 2},
    {"COMPAT then ZVSEC", "COMPAT\nZVSEC\n", true, true, -2},
    {"ZVSEC twice without the libraries", "ZVSEC\nZVSEC\n", false, false, -2},
    {"ZVSEC without the libraries, then COMPAT", "ZVSEC\nCOMPAT\n", false, false, -2},
    {"COMPAT then any other line", "COMPAT\nyes\n", false, false, -1},
    {"ZVSEC then any other line", "ZVSEC\nother\n", true, true, -1},
    {"an unknown line stops the reading", "other\nCOMPAT\nCOMPAT\n", false, false, -1},
    {"only comments", "# one\n! two\n", false, false, -1},
    {"empty file", "", false, false, -1},
    {"ZVSEC without the error-text library", "ZVSEC\n", true, false, -4},
    {"ZVSEC without the security library", "ZVSEC\n", false, true, -4},
    {"ZVSEC after a ! comment, both libraries", "!x\nZVSEC\n", true, true, 1},
    {"method in mixed case", "ZvSeC\n", true, true, 1},
    {"no file", absent, true, true, -3},
    {"blank before the method", " COMPAT\n", false, false, -1},
    {"blank after the method", "COMPAT \n", false, false, -1},
    {"carriage return after the method", "COMPAT\r\n", false, false, -1},
    {"last line without a newline", "# c\nCOMPAT", false, false, 2},
    {"78-character comment is one piece", "#" + std::string(77, 'c') + "\nCOMPAT\n", false, false, 2},
    {"79-character comment leaves a second piece", "#" + std::string(78, 'c') + "\nCOMPAT\n", false,
     false, -1},
    {"100-character comment", "#" + std::string(99, 'c') + "\nCOMPAT\n", false, false, -1},
  };
  // One child serves all rows, so the files of one row would still be there for the next; each row
  // first removes all three and then places just its own.
  ChildResult r = in_private_mounts([&] {
    for (const MethodRow& row : rows) {
      unlink(PM_SECURITY_FILE);
      unlink(PM_ZUVA_SEC_LIB);
      unlink(PM_ZUVA_CU_LIB);
      if (row.file != absent)
        put_file(PM_SECURITY_FILE, row.file);
      if (row.sec_lib)
        put_file(PM_ZUVA_SEC_LIB, "");
      if (row.cu_lib)
        put_file(PM_ZUVA_CU_LIB, "");
      // Taken after the row's files are written, so that only pm_sec_meth lies between the two
      // counts.
      int before = open_descriptors();
      int got = pm_sec_meth();
      // got is already stored, so the second count is sure to come after the call; with both calls
      // among printf's arguments their order would be open.
      printf("%d %d\n", got, open_descriptors() - before);
    }
  });
  std::istringstream out(r.out);
  for (const MethodRow& row : rows) {
    int got = 0, leaked = 0;
    // Stops at the first pair that is not there, as when the child ended early; going on would
    // only compare zeros.
    ASSERT_TRUE(out >> got >> leaked) << r.out;
    EXPECT_EQ(got, row.want) << row.name;
    EXPECT_EQ(leaked, 0) << row.name << ": the file stayed open";
  }
}

// Hands each result straight to pm_sec_meth_report, so no method file and no private mounts are
// needed, only a child whose standard error is captured.
TEST(SecurityMethodFile, CallersReportEachBadResultWithItsMessage)
{
  const struct {
    int result;
    const char* id; // nullptr: nothing is reported
  } rows[] = {
    {SEC_METH_BAD_LINE, "0031-439"}, {SEC_METH_TWICE, "0031-442"}, {SEC_METH_NO_FILE, "0031-452"},
    {SEC_METH_NO_LIBS, "0031-440"},  {SEC_METH_ZVSEC, nullptr},    {SEC_METH_COMPAT, nullptr},
  };
  for (const auto& row : rows) {
    ChildResult r = run_in_child([&] {
      MsgCatalog* cat;
      open_catalog(&cat);
      pm_sec_meth_report(cat, row.result, "node7.example");
    });
    if (row.id == nullptr) {
      EXPECT_EQ(r.err, "") << row.result;
    } else {
      // rfind with position 0 can match only at the start, so this tests a prefix such as "ERROR:
      // 0031-439  ", with two blanks after the number.
      EXPECT_EQ(r.err.rfind(std::string("ERROR: ") + row.id + "  ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find("node7.example"), std::string::npos) << r.err;
    }
  }
}

struct LoadRow {
  const char* name;
  std::string sec; // file put at the security library's path; "" none
  std::string cu;  // likewise for the error-text library
  // 0 when both libraries load with all their entry points, -1 when one loads but lacks an entry
  // point, 1 when one is absent or cannot be loaded.
  int want;
  const char* missing; // the entry point message 11 names, or nullptr
};

TEST(SecurityLibraryLoad, FindsEveryEntryPointOrSaysWhichIsMissing)
{
  const std::string sec = STANDINS + "libzv_sec_standin.so";
  const std::string cu = STANDINS + "libzv_cu_standin.so";
  // The message source is plain text: a file that exists and has content, yet that the loader must
  // reject. It gives 1, the same as no file.
  const std::string not_a_library = SOURCE_DIR "/common/msg/kavrinq.msg";
  const LoadRow rows[] = {
    {"both complete", sec, cu, 0, nullptr},
    {"security library without sec_user_valid", STANDINS + "libzv_sec_standin_no_user_valid.so", cu,
     -1, "sec_user_valid"},
    {"error-text library without cu_rel_error_1", sec, STANDINS + "libzv_cu_standin_no_rel_error.so",
     -1, "cu_rel_error_1"},
    {"no error-text library", sec, "", 1, nullptr},
    {"no security library", "", cu, 1, nullptr},
    {"security library that is no shared library", not_a_library, cu, 1, nullptr},
  };
  for (const LoadRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh process per row: a loaded library stays loaded.
    ChildResult r = in_private_mounts([&] {
      if (!row.sec.empty())
        put_copy(PM_ZUVA_SEC_LIB, row.sec);
      if (!row.cu.empty())
        put_copy(PM_ZUVA_CU_LIB, row.cu);
      MsgCatalog* cat;
      open_catalog(&cat);
      int rc = dlopen_and_get_zuva_syms(cat);
      int found = 0;
      // The tables are looked at only after a successful load; any other result prints a count of
      // 0.
      for (int i = 0; rc == 0 && i < SEC_DLSYMS; ++i)
        found += sec_dlsyms[i] != nullptr;
      for (int i = 0; rc == 0 && i < CU_DLSYMS; ++i)
        found += cu_dlsyms[i] != nullptr;
      printf("%d %d %d\n", rc, found, zuva_sec != nullptr && zuva_cu != nullptr);
    });
    // If the child prints nothing, the extraction leaves rc at 99, a value no row wants.
    int rc = 99, found = 0, handles = 0;
    std::istringstream(r.out) >> rc >> found >> handles;
    EXPECT_EQ(rc, row.want) << r.out << r.err;
    if (row.want == 0) {
      EXPECT_EQ(found, SEC_DLSYMS + CU_DLSYMS);
      EXPECT_EQ(handles, 1);
    }
    if (row.missing != nullptr) {
      EXPECT_EQ(r.err, std::string("ERROR: 0031-010  The entry point ") + row.missing +
                         " is missing from a dynamically loaded library.\n");
    } else {
      // Holds for result 1 as well: dlopen_and_get_zuva_syms says nothing itself when a library
      // cannot be loaded.
      EXPECT_EQ(r.err, "");
    }
  }
}

// Ties each slot number to its name. Both lists are alphabetical, and they must hold at least
// SEC_DLSYMS and CU_DLSYMS names, because those bounds drive the loops; a new entry point needs
// its line here too.
TEST(SecurityLibraryLoad, EntryNamesAreInSlotOrder)
{
  const char* const sec[] = {"sec_complete_sec_context",
                             "sec_create_id_context",
                             "sec_end",
                             "sec_end_context",
                             "sec_get_auth_methods",
                             "sec_login_as_service",
                             "sec_receive_sec_context",
                             "sec_reconcile_auth_methods",
                             "sec_release_buffer",
                             "sec_setup_socket",
                             "sec_start",
                             "sec_start_sec_context",
                             "sec_user_valid"};
  const char* const cu[] = {"cu_get_errmsg_1", "cu_get_error_1", "cu_rel_errmsg_1", "cu_rel_error_1"};
  for (int i = 0; i < SEC_DLSYMS; ++i)
    EXPECT_STREQ(sec_dlsym_names[i], sec[i]) << i;
  for (int i = 0; i < CU_DLSYMS; ++i)
    EXPECT_STREQ(cu_dlsym_names[i], cu[i]) << i;
}

// Places the complete stand-ins and "ZVSEC", then loads them the way both
// callers do.
void load_zvsec_standins()
{
  put_file(PM_SECURITY_FILE, "ZVSEC\n");
  put_copy(PM_ZUVA_SEC_LIB, STANDINS + "libzv_sec_standin.so");
  put_copy(PM_ZUVA_CU_LIB, STANDINS + "libzv_cu_standin.so");
  MsgCatalog* cat;
  open_catalog(&cat);
  // Comes after the three files are in place, because ZVSEC is accepted only when both libraries
  // are found.
  int meth = pm_sec_meth();
  int rc = dlopen_and_get_zuva_syms(cat);
  if (meth != SEC_METH_ZVSEC || rc != 0) {
    printf("LOAD method %d, load %d\n", meth, rc);
    exit(1);
  }
}

// Goes by length, not by a closing NUL, and turns a null value into an empty string. A NUL counted
// in the length becomes part of the result.
std::string text(const sec_buffer_t& b)
{
  return b.value != nullptr ? std::string(static_cast<const char*>(b.value), b.length) : "";
}

// What travels in an SSM payload: the bytes and a NUL.
struct Payload {
  std::string bytes;
  // Copies the bytes, so the library's buffer may be released afterwards. "unix" becomes 5 bytes:
  // whole() reports 5, without_last_byte() 4.
  explicit Payload(const sec_buffer_t& b) : bytes(text(b)) { bytes.push_back('\0'); }
  // The buffer points into bytes, so it is good only while this Payload lives and is not assigned
  // to.
  sec_buffer_t whole() { return {static_cast<uint32_t>(bytes.size()), bytes.data()}; }
  sec_buffer_t without_last_byte() { return {static_cast<uint32_t>(bytes.size() - 1), bytes.data()}; }
};

// Both sides of the exchange in one process, in the order the launcher and
// the daemon make their calls, through the loaded tables; each message
// that would travel is written down.
TEST(SecurityLibraryStandIn, ServesBothSidesOfTheExchange)
{
  ChildResult r = in_private_mounts([] {
    load_zvsec_standins();
    // Two rounds make the daemon answer CONT 1 2, then CONT 2 2, then DONE: three receive calls,
    // with a launcher reply after each of the first two.
    setenv("ZUVA_STANDIN", "rounds=2", 1);
    sec_status_t st{};
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);

    // Launcher: start, set the socket up, offer its mechanisms.
    sec_token_t ltoken = nullptr, lctx = nullptr;
    int rc = zv_sec_start()(&st, 16, &ltoken);
    printf("launcher sec_start %d\n", rc);
    rc = zv_sec_setup_socket()(ltoken, sv[0], 0x2000000, 0, &lctx);
    printf("launcher sec_setup_socket %d\n", rc);
    // Must precede sec_get_auth_methods, which takes its offer from this variable; the single name
    // gives count 1 and the text "unix".
    setenv("ZV_SEC_IMP_MECHS", "unix", 1);
    sec_buffer_t mechs{};
    int count = 0;
    rc = zv_sec_get_auth_methods()(&mechs, &count);
    printf("launcher sec_get_auth_methods %d count %d\n", rc, count);
    Payload m91(mechs);
    printf("L->D 91 %s\n", text(mechs).c_str());
    // Only after the copy in m91 and the printing, since both read the buffer released here.
    zv_sec_release_buffer()(&mechs);

    // Daemon: start, log in, set up descriptor 1, reconcile.
    sec_token_t dtoken = nullptr, dctx = nullptr;
    printf("daemon sec_start %d\n", zv_sec_start()(&st, 0x10, &dtoken));
    printf("daemon sec_login_as_service %d\n", zv_sec_login_as_service()(&st, "zvvaskd", dtoken));
    printf("daemon sec_setup_socket %d\n",
           zv_sec_setup_socket()(dtoken, sv[1], 0x10 + 0x12000000, 0, &dctx));
    // The daemon reconciles the bare text, 4 bytes for "unix", whereas the launcher later passes
    // the reconciled list to sec_start_sec_context with its NUL.
    sec_buffer_t theirs = m91.without_last_byte(), reconciled{};
    printf("daemon sec_reconcile_auth_methods %d\n",
           zv_sec_reconcile_auth_methods()(&theirs, &reconciled));
    Payload d91(reconciled);
    printf("D->L 91 %s\n", text(reconciled).c_str());
    zv_sec_release_buffer()(&reconciled);

    // Launcher: the first context token.
    sec_buffer_t list = d91.whole(), out{};
    rc = zv_sec_start_sec_context()(&st, ltoken, &list, "zvvaskd", "node1", 2, &lctx, &out);
    printf("launcher sec_start_sec_context %d\n", rc);
    Payload to_daemon(out);
    printf("L->D 90 %s\n", text(out).c_str());
    zv_sec_release_buffer()(&out);

    // Tokens back and forth until the daemon side completes.
    for (int step = 0; step < 10; ++step) {
      sec_buffer_t incoming = to_daemon.whole(), outgoing{};
      int drc = zv_sec_receive_sec_context()(&st, dtoken, &incoming, dctx, &outgoing);
      printf("daemon sec_receive_sec_context %d\n", drc);
      // 0 means complete and 1 means another token is needed; anything higher is a failure and
      // ends the exchange.
      if (drc > 1)
        break;
      // A token goes out as 90 while the exchange continues and as 92 with the last answer.
      if (outgoing.length > 0)
        printf("D->L %d %s\n", drc == 1 ? 90 : 92, text(outgoing).c_str());
      Payload to_launcher(outgoing);
      zv_sec_release_buffer()(&outgoing);
      if (drc == 0)
        break;
      sec_buffer_t received = to_launcher.whole(), second{};
      // received works both ways: it brings in the daemon's token and comes back holding the
      // launcher's reply, which is why the next payload is built from it and not from second.
      int lrc = zv_sec_complete_sec_context()(&st, &received, &lctx, &second);
      printf("launcher sec_complete_sec_context %d\n", lrc);
      // Safe to replace only now: incoming pointed into the old to_daemon and is not used again in
      // this pass.
      to_daemon = Payload(received);
      printf("L->D 90 %s\n", text(received).c_str());
      zv_sec_release_buffer()(&received);
    }

    sec_token_t identity = nullptr;
    printf("daemon sec_create_id_context %d\n",
           zv_sec_create_id_context()(&st, dtoken, 1, dctx, &identity));
    printf("daemon sec_user_valid %d\n", zv_sec_user_valid()(&st, identity, "alice"));
    printf("launcher sec_end_context %d\n", zv_sec_end_context()(&st, &lctx));
    printf("launcher sec_end %d\n", zv_sec_end()(&st, 0x2000000, ltoken));
  });
  // One comparison of the full text checks return codes, payloads and the order of the calls
  // together.
  EXPECT_EQ(r.out, "launcher sec_start 0\n"
                   "launcher sec_setup_socket 0\n"
                   "launcher sec_get_auth_methods 0 count 1\n"
                   "L->D 91 unix\n"
                   "daemon sec_start 0\n"
                   "daemon sec_login_as_service 0\n"
                   "daemon sec_setup_socket 0\n"
                   "daemon sec_reconcile_auth_methods 0\n"
                   "D->L 91 unix\n"
                   "launcher sec_start_sec_context 1\n"
                   "L->D 90 INIT zvvaskd node1\n"
                   "daemon sec_receive_sec_context 1\n"
                   "D->L 90 CONT 1 2\n"
                   "launcher sec_complete_sec_context 1\n"
                   "L->D 90 REPLY 1\n"
                   "daemon sec_receive_sec_context 1\n"
                   "D->L 90 CONT 2 2\n"
                   "launcher sec_complete_sec_context 0\n"
                   "L->D 90 REPLY 2\n"
                   "daemon sec_receive_sec_context 0\n"
                   "D->L 92 DONE\n"
                   "daemon sec_create_id_context 0\n"
                   "daemon sec_user_valid 0\n"
                   "launcher sec_end_context 0\n"
                   "launcher sec_end 0\n");
}

// The reason of a failure, through the error-text library as the callers
// fetch it.
std::string error_text()
{
  void* error = nullptr;
  char* t = nullptr;
  zv_cu_get_error_1()(&error);
  zv_cu_get_errmsg_1()(error, &t);
  // Copied before the two releases below, which give back the text first and then the error it was
  // taken from.
  std::string s = t != nullptr ? t : "(none)";
  zv_cu_rel_errmsg_1()(t);
  zv_cu_rel_error_1()(error);
  return s;
}

TEST(SecurityLibraryStandIn, ScriptedAndRealFailuresCarryAnErrorText)
{
  ChildResult r = in_private_mounts([] {
    load_zvsec_standins();
    sec_status_t st{};
    sec_token_t token = nullptr;

    // Arguments are evaluated in no set order: call first, then ask why.
    auto report = [](int rc) { printf("%d %s\n", rc, error_text().c_str()); };
    setenv("ZUVA_STANDIN", "sec_start=3", 1);
    report(zv_sec_start()(&st, 16, &token));

    // Another program's word does not apply here; the second call of an
    // entry point fails alone.
    setenv("ZUVA_STANDIN", "vaskd:sec_start=3,sec_login_as_service#2=3", 1);
    printf("%d\n", zv_sec_start()(&st, 16, &token));
    printf("%d\n", zv_sec_login_as_service()(&st, "zvvaskd", token));
    report(zv_sec_login_as_service()(&st, "zvvaskd", token));

    // A launcher that did not export its mechanisms offers none in common.
    unsetenv("ZUVA_STANDIN");
    // Without the variable the offer is "krb5", as the expected text shows, and reconciling it
    // fails with 3.
    unsetenv("ZV_SEC_IMP_MECHS");
    sec_buffer_t mechs{}, reconciled{};
    int count = 0;
    zv_sec_get_auth_methods()(&mechs, &count);
    report(zv_sec_reconcile_auth_methods()(&mechs, &reconciled));
  });
  EXPECT_EQ(r.out, "3 sec_start failed as scripted (call 1, code 3)\n"
                   "0\n"
                   "0\n"
                   "3 sec_login_as_service failed as scripted (call 2, code 3)\n"
                   "3 sec_reconcile_auth_methods: no common mechanism in \"krb5\"\n");
}

TEST(SecurityLibraryStandIn, RefusesADeniedUserAndLogsEveryCall)
{
  TempDir logdir;
  // The parent reads this file after the child has ended, so it must lie outside the overlaid
  // directories.
  std::string log = logdir / "calls";
  ChildResult r = in_private_mounts([&] {
    load_zvsec_standins();
    // With no rounds the first token already completes the daemon's side: INIT is answered by DONE
    // and 0.
    setenv("ZUVA_STANDIN", "rounds=0,deny=alice", 1);
    setenv("ZUVA_STANDIN_LOG", log.c_str(), 1);
    sec_status_t st{};
    sec_token_t token = nullptr, ctx = nullptr, identity = nullptr;
    zv_sec_start()(&st, 0x10, &token);
    zv_sec_setup_socket()(token, 1, 0x12000010, 0, &ctx);
    std::string init = "INIT zvvaskd home";
    // A hand-written first token in place of the launcher's. The size takes in the NUL: 17
    // characters give a length of 18.
    sec_buffer_t in = {static_cast<uint32_t>(init.size() + 1), init.data()}, out{};
    int rc = zv_sec_receive_sec_context()(&st, token, &in, ctx, &out);
    printf("%d %s\n", rc, text(out).c_str());
    zv_sec_create_id_context()(&st, token, 1, ctx, &identity);
    rc = zv_sec_user_valid()(&st, identity, "alice");
    printf("%d %s\n", rc, error_text().c_str());
    // The same identity passes for another name, so the refusal hangs on the denied user and not
    // on the context.
    printf("%d\n", zv_sec_user_valid()(&st, identity, "bob"));
  });
  EXPECT_EQ(r.out, "0 DONE\n"
                   "3 sec_user_valid: user alice is not valid on this node\n"
                   "0\n");
  std::string calls = read_file(log);
  // Looks up three of the logged calls, wherever they stand. Each line gives the program, the
  // entry point, its arguments and the result; the flags 0x12000010 are those passed above.
  EXPECT_NE(calls.find("test_common sec_start flags=0x10 -> 0\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("test_common sec_setup_socket fd=1 flags=0x12000010 reserved=0 -> 0\n"),
            std::string::npos)
    << calls;
  EXPECT_NE(calls.find("test_common sec_user_valid user=bob -> 0\n"), std::string::npos) << calls;
}

} // namespace
