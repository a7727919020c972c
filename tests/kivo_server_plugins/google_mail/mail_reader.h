#pragma once
// Reads a built message with Python's email package (policy "default"), as mail readers do.
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

extern "C" char** environ;

namespace kivo::google_mail::testing {

// Runs `argv` (found on PATH) with standard input from `input` and answers its standard output.
// The child keeps no descriptor of this process but 0-2: a copy of a test server's socket held by
// it would keep a connection open that the server has closed, and a client reusing it would wait
// for an answer that never comes. std::runtime_error when it cannot start or exits non-zero.
inline std::string run_closed(const std::vector<std::string>& argv,
                              const std::string& input = "/dev/null") {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  std::string output;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
    output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  return output;
}

inline constexpr const char* READER_SCRIPT = R"PY(
import base64, email, email.policy, json, sys
def defects(m):
    out = [type(d).__name__ for d in m.defects]
    for p in m.iter_parts() if m.is_multipart() else []:
        out += defects(p)
    return out
def part(p):
    content = p.get_payload(decode=True) or b''
    return {"type": p.get_content_type(), "charset": p.get_param("charset"),
            "cte": p.get("Content-Transfer-Encoding"), "filename": p.get_filename(),
            "disposition": p.get_content_disposition(),
            "content": base64.b64encode(content).decode()}
def read(data):
  msg = email.message_from_bytes(data, policy=email.policy.default)
  lines = data.split(b"\r\n")
  return {"defects": defects(msg),
         "headers": [[k, str(v)] for k, v in msg.items()],
         "to": [a.addr_spec for a in msg["To"].addresses] if msg["To"] else [],
         "from": [[a.display_name, a.addr_spec] for a in msg["From"].addresses] if msg["From"] else [],
         "multipart": msg.is_multipart(),
         "parts": [part(p) for p in msg.iter_parts()] if msg.is_multipart() else [part(msg)],
         "max_line": max(len(l) for l in lines),
         "bare_lf": b"\n" in data.replace(b"\r\n", b"")}
print(json.dumps([read(open(f, 'rb').read()) for f in sys.argv[1:]]))
)PY";

// The reading of `message`: {"defects", "headers": [[name, value]], "to", "from", "multipart",
// "parts": [{"type", "charset", "cte", "filename", "disposition", "content" (Base64)}],
// "max_line", "bare_lf"}.
inline boost::json::array read_all_with_python(const std::vector<std::string>& messages) {
  std::vector<std::string> paths;
  char script[] = "/tmp/kivo_mail_reader_XXXXXX";
  ::close(mkstemp(script));
  std::ofstream(script) << READER_SCRIPT;
  std::vector<std::string> argv{"python3", script};
  for (const auto& message : messages) {
    char path[] = "/tmp/kivo_mail_XXXXXX";
    ::close(mkstemp(path));
    std::ofstream(path, std::ios::binary) << message;
    paths.emplace_back(path);
    argv.push_back(paths.back());
  }
  std::string output;
  try {
    output = run_closed(argv);
  } catch (const std::runtime_error&) {
    output.clear();
  }
  for (const auto& p : paths) std::remove(p.c_str());
  std::remove(script);
  if (output.empty()) throw std::runtime_error("python3 could not read the messages");
  return boost::json::parse(output).as_array();
}

inline boost::json::value read_with_python(const std::string& message) {
  return read_all_with_python({message}).at(0);
}

}  // namespace kivo::google_mail::testing
