// Interoperation with an independent JWT implementation: PyJWT from Debian's
// python3-jwt. The key and tokens travel to Python through its environment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "jwt/jwt.hpp"
#include "model/id.hpp"

// Session tokens cross between this library and PyJWT in both directions, under one shared key.
// RunPython starts the interpreter with extra environment variables, gathers its two output
// streams through pipes and reports the exit code. One test has Python print tokens that Decode
// must accept or refuse; the other hands an Encode result to Python and compares the header,
// claims and key check it prints. Decode and Encode take no key argument, so the fixture has to
// install the key with SetSessionKey before either is called.
extern char** environ;

namespace tovane::jwt {
namespace {

namespace bj = boost::json;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kKey = "interop key: sixty-four bytes long so HS512 sees a full-size key.";

struct RunResult {
  // Stays -1 unless the child exits normally, so a failed pipe, a failed start or a death by
  // signal cannot pass for the 0 the tests require.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `python3 -c script` with the extra environment, collects both outputs
// and ends the child if it outlives the time limit.
RunResult RunPython(const std::string& script, const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Pointers are taken once env_text has its final size. A later push_back could move the strings,
  // and the text of short ones moves with them, leaving envp dangling.
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the child from inheriting the pipe descriptors themselves; the copies that
  // adddup2 makes on 1 and 2 stay open across the exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::string arg0 = kPython, arg1 = "-c", arg2 = script;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kPython, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write ends closed, the child holds the last ones, so its exit gives read the
  // end-of-file that ends the loop below. Otherwise the loop would run into the time limit.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult r;
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    r.err = "could not start " + std::string(kPython);
    return r;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      r.err += "\n(time limit reached)";
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A slot with fd -1 is finished and poll skips it. POLLHUP counts as ready because a closed
      // pipe with no data left may report it without POLLIN, and the read returning 0 is what
      // closes the slot.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class PyJwtInterop : public ::testing::Test {
 protected:
  void SetUp() override { SetSessionKey(kKey); }
  void TearDown() override { SetSessionKey(""); }
};

TEST_F(PyJwtInterop, TokensMadeByPyJwtDecode) {
  const std::string script = R"(
import os, time, jwt
key = os.environ["TQ_INTEROP_KEY"]
claims = {"ID": "id-1", "Session": "sess-1", "User": "user-1", "Tariff": 255,
          "Created": 1717234200123, "LastSeen": 1717234299456,
          "exp": int(time.time()) + 600, "iss": "pyjwt", "Unknown": {"deep": [1, 2]}}
for alg in ("HS256", "HS512"):
    print(alg, jwt.encode(claims, key, algorithm=alg))
print("HS256-OTHER-KEY", jwt.encode(claims, key + "x", algorithm="HS256"))
)";
  RunResult r = RunPython(script, {{"TQ_INTEROP_KEY", kKey}});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  std::map<std::string, std::string> tokens;
  std::size_t start = 0;
  while (start < r.out.size()) {
    std::size_t nl = r.out.find('\n', start);
    // Without a final newline nl is npos; the length npos - start is then huge and substr cuts it
    // at the end of the text.
    std::string line = r.out.substr(start, nl - start);
    start = nl == std::string::npos ? r.out.size() : nl + 1;
    auto blank = line.find(' ');
    if (blank != std::string::npos) tokens[line.substr(0, blank)] = line.substr(blank + 1);
  }
  ASSERT_EQ(tokens.size(), 3u) << r.out;

  for (const char* alg : {"HS256", "HS512"}) {
    SCOPED_TRACE(alg);
    auto claims = Decode(tokens[alg]);
    ASSERT_TRUE(claims.ok()) << claims.error().message;
    EXPECT_EQ(claims->ID, "id-1");
    EXPECT_EQ(claims->Session, "sess-1");
    EXPECT_EQ(claims->User, "user-1");
    EXPECT_EQ(claims->Tariff, 255);
    EXPECT_EQ(claims->Created, 1717234200123);
    EXPECT_EQ(claims->LastSeen, 1717234299456);
    EXPECT_EQ(claims->Registered.iss, "pyjwt");
    EXPECT_GT(claims->Registered.exp, 0);
  }
  // Same claims and algorithm as the accepted HS256 token, so the differing key is what has to
  // make Decode fail.
  auto foreign = Decode(tokens["HS256-OTHER-KEY"]);
  EXPECT_FALSE(foreign.ok());
}

TEST_F(PyJwtInterop, TokensMadeByEncodeVerifyInPyJwt) {
  JwtAdapter claims;
  claims.ID = model::NewID();
  claims.Session = model::NewID();
  claims.User = "<user & co>";
  claims.Tariff = 12;
  claims.Created = 1717234200123;
  claims.LastSeen = Timestamp();
  claims.Registered.sub = "subject";
  auto token = claims.Encode();
  ASSERT_TRUE(token.ok()) << token.error().message;

  const std::string script = R"(
import json, os, jwt
key = os.environ["TQ_INTEROP_KEY"]
token = os.environ["TQ_INTEROP_TOKEN"]
print(json.dumps(jwt.get_unverified_header(token), sort_keys=True))
print(json.dumps(jwt.decode(token, key, algorithms=["HS256"])))
try:
    jwt.decode(token, key + "x", algorithms=["HS256"])
    print("wrong key accepted")
except jwt.InvalidSignatureError:
    print("wrong key refused")
)";
  RunResult r = RunPython(script, {{"TQ_INTEROP_KEY", kKey}, {"TQ_INTEROP_TOKEN", *token}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines;
  for (std::size_t s = 0, nl; s < r.out.size(); s = nl + 1) {
    nl = r.out.find('\n', s);
    // For the lines "a" and "b" without a final newline, the second pass sets nl to 3, stores "b"
    // and moves s to 4, past the end, which stops the loop.
    if (nl == std::string::npos) nl = r.out.size();
    lines.push_back(r.out.substr(s, nl - s));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], R"({"alg": "HS256", "typ": "JWT"})");
  bj::object got = bj::parse(lines[1]).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : got) keys.emplace_back(kv.key());
  // boost::json objects iterate in insertion order and json.dumps leaves the claims unsorted, so
  // this pins the order Encode writes. Registered claims left unset, such as iss and exp, must be
  // missing.
  EXPECT_EQ(keys, (std::vector<std::string>{"ID", "Session", "User", "Tariff", "Created", "LastSeen", "sub"}));
  EXPECT_EQ(got.at("ID").as_string(), claims.ID);
  EXPECT_EQ(got.at("Session").as_string(), claims.Session);
  EXPECT_EQ(got.at("User").as_string(), "<user & co>");
  EXPECT_EQ(got.at("Tariff").as_int64(), 12);
  EXPECT_EQ(got.at("Created").as_int64(), claims.Created);
  EXPECT_EQ(got.at("LastSeen").as_int64(), claims.LastSeen);
  EXPECT_EQ(got.at("sub").as_string(), "subject");
  EXPECT_EQ(lines[2], "wrong key refused");
}

}  // namespace
}  // namespace tovane::jwt
