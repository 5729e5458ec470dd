// The facilities that the program carries and never installs.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c/development.h"
#include "c/overwrite.h"
#include "c/primitive.h"
#include "c/repl.h"
#include "c/repl_socket.h"
#include "support.h"

TEST(Replacements, AreNotInstalledAtStartUp) {
  load_vesk_om_files();
  expect_results({
      {"(dict 1)", "! Function dict is undefined"},
      {"(output-symbol-count)", "! Function output-symbol-count is undefined"},
      {"(append 1 2)", "! attempt to append a non-list"},
  });
}

TEST(Replacements, AtomsAndLists) {
  register_overwrite_sys_primitive_om_functions();
  expect_results({
      {"(cons (hash a 1000000) (hash a 1))", "[177670 | 1]"},
      {"(hash a 0)", "! hash expects {*}"},
      {"(c.mcons (symbol? {) (integer? 2.0) (integer? 2.5) (boolean? 1) (variable? X{) (not true))",
       "[true true false false true | false]"},
      {"(set v 1) (cons (value/or v (freeze 2)) (value/or 5 (freeze 2)))", "[1 | 2]"},
      {"(let V (address-> (absvector 1) 0 a)"
       "  (c.mcons (<-address/or V 0 (freeze b)) (<-address/or V 1 (freeze b)) (limit V)))",
       "[a b | a]"},
      {"(limit (absvector 0))", "! Vector index is out of bound"},
      {"(map hd (reverse (append (c.quote ((1) (2))) (c.quote ((3))))))", "[3 2 1]"},
      {"(map hd (cons () 1))", "! Wrong arguments for map function"},
      {"(append 1 ())", "! Wrong argument for append function"},
      {"(c.mcons (element? 1 (cons 2 1)) (occurrences a (c.quote (a (a)))) (assoc 2 (c.quote (1 (2 "
       "b)))))",
       "[false 2 2 b]"},
      {"(cons (nth 2 (c.quote (a b))) (length (c.quote (a b))))", "[b | 2]"},
      {"(nth 0 ())", "! First argument of nth should be greater than 0"},
      {"(nth 3 (c.quote (a b)))", "! Wrong arguments passed to nth"},
      {"(length (cons 1 2))", "! Non-list argument passed to length"},
  });
}

TEST(Replacements, Dictionaries) {
  register_overwrite_sys_primitive_om_functions();
  expect_results({
      {"(defun filled () (let D (dict 0) (let A (dict-> D 1 a) (let B (dict-> D (cons 1 ()) b) "
       "D))))"
       "(set d (filled))",
       "(dict ...)"},
      {"(c.mcons (<-dict (value d) (cons 1 ())) (<-dict/or (value d) 1.0 (freeze none)) (dict? 1))",
       "[b none | false]"},
      {"(<-dict (value d) \"1\")", "! Dictionary value not found"},
      {"(= (value d) (filled))", "true"},
      {"(dict-> (value d) 1 c) (cons (dict-count (value d)) (= (value d) (filled)))",
       "[2 | false]"},
      {"(= (reverse (dict-fold (lambda K (lambda V (lambda L (cons V L)))) (value d) ()))"
       "   (map (<-dict (value d)) (dict-keys (value d))))",
       "true"},
      {"(dict-rm (value d) missing) (dict-rm (value d) 1) (dict-values (value d))", "[b]"},
      {"(cons (dict? (vesk.call-by-name dict)) (dict-count (dict a)))", "[true | 0]"},
      {"(dict-fold f 1 2)", "! Second argument of dict-fold should be a dictionary"},
  });
}

TEST(Replacements, SmallGroups) {
  ScratchDirectory scratch;
  write_file("bytes", std::string("a\xff\0b", 4));
  load_vesk_om_files();
  register_overwrite_toplevel_primitive_om_functions();
  register_overwrite_core_primitive_om_functions();
  register_overwrite_yacc_primitive_om_functions();
  register_overwrite_reader_primitive_om_functions();
  register_overwrite_writer_primitive_om_functions();
  register_overwrite_macros_primitive_om_functions();
  expect_results({
      {"(vesk.ebr 1 x (c.quote (x (lambda x x) (let x x x) (let y x x))))",
       "[1 [lambda x x] [let x 1 x] [let y 1 1]]"},
      {"(c.mcons (vesk.hdtl (c.quote (a b))) (vesk.numbyte? 58) (vesk.byte->digit 57))",
       "[b false | 9]"},
      {"(vesk.byte->digit 58)", "! Out of range error in vesk.byte->digit"},
      {"(read-file-as-charlist \"bytes\")", "[97 255]"},
      {"(read-file-as-charlist \"missing\")", "! Failed to open file"},
      {"(cn (vesk.arg->str vesk.fail! vesk.a) (vesk.arg->str (c.quote (a \"b\")) vesk.s))",
       "\"...[a \"b\"]\""},
      {"(vesk.compose (c.mcons tl (lambda X (hd X)) ()) (c.quote (a b)))", "b"},
      {"(exit a)", "! Argument of exit function should be a number"},
  });
  EXPECT_EXIT(run_omnel("(exit 3)"), testing::ExitedWithCode(3), "");
}

TEST(Replacements, Prolog) {
  register_overwrite_prolog_primitive_om_functions();
  expect_results({
      {"(vesk.newpv 0)", "! Undefined variable"},
      {"(set vesk.*varcounter* (address-> (absvector 1) 0 0))"
       "(set vesk.*prologvectors* (address-> (absvector 1) 0"
       "  (vesk.resize-vector (address-> (absvector 1) 0 0) 2 vesk.-null-)))"
       "(set x (vesk.newpv 0)) (set y (vesk.newpv 0))",
       "<<vesk.pvar 2>>"},
      {"(defun unify (L R) (vesk.lzy=! L R 0 (freeze (vesk.deref L 0))))"
       "(unify (c.mcons (value x) (value y) ()) (c.mcons a (cons (value x) ()) ()))",
       "[a [a]]"},
      {"(unify (cons (value x) (value x)) (cons a b))", "false"},
      {"(unify (value x) (cons (value x) ()))", "false"},
      {"(value vesk.*prologvectors*)", "<<<<4 vesk.-null- vesk.-null- vesk.-null- vesk.-null->>>>"},
      {"(vesk.bindv (vesk.mk-pvar 9) a 0)", "! Vector index is out of bound"},
      // The steps call what they name through its symbol.
      {"(defun bind (V X P K) (cons bound X)) (unify (value x) a)", "[bound | a]"},
      {"(defun vesk.occurs? (V X) true) (unify (value x) a)", "false"},
      {"(defun vesk.resizeprocessvector (P L) (set resized L))"
       "(vesk.newpv 0) (vesk.newpv 0) (value resized)",
       "4"},
  });
  register_overwrite_prolog_primitive_om_functions();
}

TEST(CallCounter, WritesTheHighestCountFirst) {
  ScratchDirectory scratch;
  initialize_symbol_counter();
  load_development_om_file();
  for_each_form("(defun f (_) (g (g _))) (defun g (X) (+ X 1)) (defun h () 0)", [](OmObject* form) {
    OmObject* name = get_om_list_element(form, 1);
    return om_eval(list_of(get_defun_symbol_object(), name, get_om_list_element(form, 2),
                           inject_symbol_counter(name, get_om_list_element(form, 3))));
  });
  EXPECT_EQ(run_omnel("(c.mcons (f (f 1)) (symbol-count g) (output-symbol-count))"), "[5 4]");
  EXPECT_EQ(read_file("symbol_count.txt"), "       4 g\n       2 f\n       0 h\n");
  run_omnel("(reset-symbol-counters) (h) (output-symbol-count)");
  EXPECT_EQ(read_file("symbol_count.txt"), "       1 h\n       0 g\n       0 f\n");
}

namespace {

// A socket on a free port of the loopback address.
struct Port {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  std::string service;

  Port() {
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(descriptor, reinterpret_cast<sockaddr*>(&address), size), 0);
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
    service = std::to_string(ntohs(address.sin_port));
  }
};

// Keeps trying until the server listens, and sends it one byte.
[[noreturn]] void run_client(const sockaddr_in& address) {
  for (int attempt = 0; attempt < 1000; attempt++, usleep(10000)) {
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      _exit(write(client, "!", 1) != 1);
    }
    close(client);
  }
  _exit(1);
}

}  // namespace

TEST(SocketServer, AcceptsOneClient) {
  Port port;
  close(port.descriptor);
  if (fork() == 0) run_client(port.address);
  testing::internal::CaptureStdout();
  start_repl_server("127.0.0.1", port.service.c_str(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Server waiting for client connections\nClient connected: 127.0.0.1\n");
  char received = 0;
  EXPECT_EQ(read(repl_socket_file_descriptor, &received, 1), 1);
  EXPECT_EQ(received, '!');

  siginfo_t ended;
  waitid(P_ALL, 0, &ended, WEXITED | WNOWAIT);
  sigchld_handler(SIGCHLD);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(SocketServer, EndsTheProgramWhenItCannotListen) {
  Port taken;
  listen(taken.descriptor, 1);
  EXPECT_EXIT(start_repl_server("127.0.0.1", taken.service.c_str(), 1), testing::ExitedWithCode(1),
              "Failed to bind: : ");
  EXPECT_EXIT(start_repl_server("127.0.0.1", "no such service", 1), testing::ExitedWithCode(1),
              "Error in getaddrinfo: ");
}

TEST(SocketServer, ReturnsWithoutAnAddressWhenAcceptFails) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Leave a descriptor for the listener and none for the client.
  int next_descriptor = dup(0);
  close(next_descriptor);
  rlimit usual{};
  getrlimit(RLIMIT_NOFILE, &usual);
  rlimit tight{static_cast<rlim_t>(next_descriptor + 1), usual.rlim_max};
  setrlimit(RLIMIT_NOFILE, &tight);
  set_repl_socket_file_descriptor(0);
  start_repl_server("127.0.0.1", "0", 1);
  setrlimit(RLIMIT_NOFILE, &usual);
  EXPECT_TRUE(testing::internal::GetCapturedStderr().starts_with("Failed to accept client: "));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Server waiting for client connections\n");
  EXPECT_EQ(repl_socket_file_descriptor, -1);
}
