#pragma once
// Reads a built message with Python's email package (policy "default"), as mail readers do.
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace kivo::google_mail::testing {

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
  std::string command = "python3 ";
  char script[] = "/tmp/kivo_mail_reader_XXXXXX";
  ::close(mkstemp(script));
  std::ofstream(script) << READER_SCRIPT;
  command += script;
  for (const auto& message : messages) {
    char path[] = "/tmp/kivo_mail_XXXXXX";
    ::close(mkstemp(path));
    std::ofstream(path, std::ios::binary) << message;
    paths.emplace_back(path);
    command += " " + paths.back();
  }
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  for (const auto& p : paths) std::remove(p.c_str());
  std::remove(script);
  if (status != 0) throw std::runtime_error("python3 could not read the messages");
  return boost::json::parse(output).as_array();
}

inline boost::json::value read_with_python(const std::string& message) {
  return read_all_with_python({message}).at(0);
}

}  // namespace kivo::google_mail::testing
