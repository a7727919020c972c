// The E2B client against the loopback stand-in, which checks every request it receives.
#include "platform/sandbox/e2b.h"

#include <gtest/gtest.h>

#include "tests/support/fake_e2b/fake_e2b.h"

namespace kivo::sandbox {
namespace {

namespace json = boost::json;
using kivo::testing::FakeE2B;

class E2BClientTest : public ::testing::Test {
 protected:
  // Runs after every test of the fixture. A test that provokes a violation on purpose has to clear
  // it with forget_violations() before it ends, or it fails here.
  void TearDown() override { EXPECT_EQ(fake_.violations(), std::vector<std::string>{}); }

  // Without packages no install is run, and an empty template_id ends up as the template "base" in
  // the request.
  std::unique_ptr<E2BSandbox> create(const std::optional<std::vector<std::string>>& packages = {},
                                     const std::string& template_id = "") {
    return E2BSandbox::create(FakeE2B::API_KEY, "e2b.test", template_id, "python", packages,
                              connection());
  }
  Connection connection() const { return {fake_.base_url(), fake_.base_url() + "/"}; }

  FakeE2B fake_;
};

TEST(E2BAddresses, ControlPlaneAndSandboxHostsFollowTheSettings) {
  EXPECT_EQ(control_plane_url({}, "e2b.app"), "https://api.e2b.app");
  // A configured URL replaces the one built from the domain and loses its trailing slash, so paths
  // can be appended directly.
  EXPECT_EQ(control_plane_url({"http://127.0.0.1:9/", ""}, "e2b.app"), "http://127.0.0.1:9");
  EXPECT_EQ(envd_url({}, "sbx1", "e2b.app"), "https://49983-sbx1.e2b.app");
  // The domain given as the fourth argument takes the place of the general one; in the next case a
  // configured envd URL beats both.
  EXPECT_EQ(envd_url({}, "sbx1", "e2b.app", "eu.e2b.dev"), "https://49983-sbx1.eu.e2b.dev");
  EXPECT_EQ(envd_url({"", "http://proxy:1/"}, "sbx1", "e2b.app", "eu.e2b.dev"), "http://proxy:1");
}

TEST_F(E2BClientTest, CreatesSecureSandboxesThatOutliveTheLongestRunAndKillsThem) {
  auto sandbox = create();
  auto custom = create(std::nullopt, "my-template");
  const auto created = fake_.created();
  ASSERT_EQ(created.size(), 2u);
  // The whole body is compared, so an additional field would fail the test as much as a missing
  // one.
  EXPECT_EQ(created[0].body,
            (json::object{{"templateID", "base"}, {"timeout", 720}, {"secure", true}}));
  EXPECT_EQ(created[1].body.at("templateID"), "my-template");
  // A sandbox has to live through the package installation and then a run of 300 s. Raising
  // INSTALL_TIMEOUT therefore means raising LIFETIME with it, or the service could end a sandbox
  // in the middle of a run.
  EXPECT_GT(E2BSandbox::LIFETIME, E2BSandbox::INSTALL_TIMEOUT + std::chrono::seconds(300));

  sandbox->terminate();
  sandbox->terminate();  // already gone: no failure
  custom->terminate();
  // Three calls of terminate() leave two kills, in the order of the calls: the repeated one adds
  // nothing.
  EXPECT_EQ(fake_.killed(),
            (std::vector<std::string>{created[0].sandbox_id, created[1].sandbox_id}));
  EXPECT_TRUE(fake_.live_sandboxes().empty());
}

TEST_F(E2BClientTest, RefusalsCarryTheStatusAndTheServiceMessageButNeverTheKey) {
  try {
    E2BSandbox::create("wrong-key-123", "e2b.test", "", "python", std::nullopt, connection());
    FAIL() << "no error";
  } catch (const SandboxError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_NE(std::string(e.what()).find("Invalid API key"), std::string::npos) << e.what();
    // Error texts can reach logs and users, so the key that was refused must not be part of them.
    EXPECT_EQ(std::string(e.what()).find("wrong-key-123"), std::string::npos);
  }
  // Here the service itself quotes the key in its message. The client masks it, so "Rate limit for
  // e2b-test-key exceeded" arrives as "Rate limit for *** exceeded".
  fake_.fail_create(429, "Rate limit for e2b-test-key exceeded");
  try {
    create();
    FAIL() << "no error";
  } catch (const SandboxError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_EQ(std::string(e.what()),
              "E2B sandbox creation failed (429): Rate limit for *** exceeded");
  }
  // A language the client does not support is the caller's mistake and raises invalid_argument,
  // not SandboxError.
  EXPECT_THROW(E2BSandbox::create(FakeE2B::API_KEY, "e2b.test", "", "javascript", std::nullopt,
                                  connection()),
               std::invalid_argument);
  // Neither the two refusals nor the unsupported language may leave a sandbox behind.
  EXPECT_TRUE(fake_.created().empty());
  // Unreachable service: a transport failure, no status.
  try {
    E2BSandbox::create(FakeE2B::API_KEY, "e2b.test", "", "python", std::nullopt,
                       {"http://127.0.0.1:1", ""});
    FAIL() << "no error";
  } catch (const SandboxError& e) {
    // Status 0 tells callers that no HTTP answer came at all, unlike the 401 and 429 above.
    EXPECT_EQ(e.status(), 0);
  }
  // The wrong key of the first attempt was recorded as a violation. It is expected here, so it is
  // checked and then forgotten before TearDown() looks.
  EXPECT_EQ(fake_.violations(), std::vector<std::string>{"create without the API key"});
  fake_.forget_violations();
}

TEST_F(E2BClientTest, PackagesAreInstalledWithPipAsArgvAndAFailureKillsTheSandbox) {
  auto sandbox = create(std::vector<std::string>{"numpy", "pandas==2.2"});
  auto processes = fake_.processes();
  // The installation is the one process that creating a sandbox starts. Its arguments arrive as
  // separate strings, so a specifier such as "pandas==2.2" needs no shell quoting.
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].cmd, "python3");
  EXPECT_EQ(processes[0].args,
            (std::vector<std::string>{"-m", "pip", "install", "--quiet", "numpy", "pandas==2.2"}));
  sandbox->terminate();

  // The scripted output has two ERROR lines followed by a notice. The last ERROR line is the one
  // expected in the exception, so taking simply the last line of the output would be wrong.
  fake_.fail_install("nosuchpkg",
                     "ERROR: Could not find a version that satisfies the requirement nosuchpkg\n"
                     "ERROR: No matching distribution found for nosuchpkg\n"
                     "\n[notice] A new release of pip is available\n");
  try {
    create(std::vector<std::string>{"numpy", "nosuchpkg"});
    FAIL() << "no error";
  } catch (const SandboxError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to install packages numpy, nosuchpkg: ERROR: No matching distribution found "
              "for nosuchpkg");
  }
  // The first sandbox was terminated above, so one still alive here would be the one whose
  // installation failed. The caller never got a handle to it and could not end it.
  EXPECT_TRUE(fake_.live_sandboxes().empty());
  // A name that pip would read as an option is refused before any sandbox starts.
  const auto before = fake_.created().size();
  // Taken as an option, this text would change where pip fetches packages from. The unchanged
  // count below shows that the refusal comes before the service is asked for a sandbox.
  EXPECT_THROW(create(std::vector<std::string>{"--index-url=http://evil"}), std::invalid_argument);
  EXPECT_EQ(fake_.created().size(), before);
}

TEST_F(E2BClientTest, CodeRunsFromATemporaryFileWithItsAttachmentsUnderFiles) {
  fake_.on_code("print(open('/files/data.csv').read())", {"a,b\n1,2\n", "", 0, {}, false});
  fake_.on_code("raise SystemExit(3)",
                {"partial\n", "Traceback\n  File x\nValueError: bad é\n\n", 3, {}, false});
  fake_.on_code("import os; os._exit(2)", {"", "", 2, {}, false});
  auto sandbox = create();
  const auto id = sandbox->sandbox_id();

  // The attachment is uploaded before the code starts, under /files and its own name, which is the
  // path the code opens.
  const auto ok = sandbox->execute_code(
      "print(open('/files/data.csv').read())", 30,
      std::vector<Attachment>{Attachment::from_bytes("a,b\n1,2\n", "data.csv")});
  EXPECT_EQ(value_of(ok.status), "success");
  EXPECT_EQ(ok.std_out, "a,b\n1,2\n");
  EXPECT_EQ(ok.error, "");
  EXPECT_GE(ok.duration_ms, 0);
  EXPECT_EQ(fake_.file(id, "/files/data.csv"), "a,b\n1,2\n");

  const auto failed = sandbox->execute_code("raise SystemExit(3)", 30);
  EXPECT_EQ(value_of(failed.status), "error");
  EXPECT_EQ(failed.std_out, "partial\n");
  // The error is the last line of standard error that is not blank: the traceback above it and the
  // empty line after it are left out.
  EXPECT_EQ(failed.error, "ValueError: bad é");
  EXPECT_EQ(failed.code, "raise SystemExit(3)");

  const auto silent = sandbox->execute_code("import os; os._exit(2)", 30);
  // With nothing on standard error, the exit status supplies the text, so a failed run does not
  // have an empty error.
  EXPECT_EQ(silent.error, "exit status 2");

  // Each run read its own script file, which is gone afterwards.
  const auto processes = fake_.processes();
  // No packages were asked for, so the three processes are the three runs.
  ASSERT_EQ(processes.size(), 3u);
  for (const auto& p : processes) {
    // The one argument is the path of the script. The code itself never appears on the command
    // line.
    ASSERT_EQ(p.args.size(), 1u);
    EXPECT_TRUE(p.args[0].starts_with("/tmp/")) << p.args[0];
    EXPECT_FALSE(fake_.file(id, p.args[0]));
  }
  // Different paths keep one run from reading or removing the script of another.
  EXPECT_NE(processes[0].args[0], processes[1].args[0]);
  // The name becomes part of a path below /files, so one that would lead out of that directory is
  // refused.
  EXPECT_THROW(
      sandbox->execute_code("x", 30, std::vector<Attachment>{Attachment::from_bytes("", "../etc")}),
      std::invalid_argument);
  sandbox->terminate();
}

TEST_F(E2BClientTest, ARunPastItsLimitIsKilledAndKeepsItsOutput) {
  // The final true makes the scripted run go on after its output, so nothing but the limit of 1 s
  // can end it.
  fake_.on_code("while True: pass", {"started\n", "warming up\n", 0, {}, true});
  auto sandbox = create();
  const auto t0 = std::chrono::steady_clock::now();
  const auto result = sandbox->execute_code("while True: pass", 1);
  // The wide bound of 10 s leaves room for a slow machine and still fails if the client waits for
  // the process to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(value_of(result.status), "timeout");
  EXPECT_EQ(result.std_out, "started\n");
  // On a time-out the error is what the run wrote to standard error, without its final newline,
  // and the status alone says that the limit was hit.
  EXPECT_EQ(result.error, "warming up");
  EXPECT_GE(result.duration_ms, 1000);
  // One signal is expected, and SIGKILL at that, since code under test may ignore gentler ones.
  ASSERT_EQ(fake_.signals().size(), 1u);
  EXPECT_TRUE(fake_.signals()[0].starts_with("SIGNAL_SIGKILL pid=")) << fake_.signals()[0];
  sandbox->terminate();
}

TEST_F(E2BClientTest, DownloadsAnswerEmptyForGoneFilesAndDirectoriesAndRaiseOtherwise) {
  fake_.preset_file("/out/a.txt", "hello");
  fake_.preset_file("/out/big.bin", std::string(2000, 'x'));
  fake_.preset_file("/out/broken", "x");
  fake_.fail_download("/out/broken", 500);
  auto sandbox = create();
  EXPECT_EQ(sandbox->download_file("/out/a.txt").data, "hello");
  EXPECT_EQ(sandbox->download_file("/out/missing").data, "");
  // A directory answers like a missing file, with empty data, so callers can pass any path from a
  // watch event without checking its kind first.
  EXPECT_EQ(sandbox->download_file("/out").data, "");
  // With a limit of 1000 the 2000 bytes are dropped entirely instead of being cut short; too_large
  // distinguishes this from an empty file.
  const auto big = sandbox->download_file("/out/big.bin", 1000);
  EXPECT_TRUE(big.too_large);
  EXPECT_EQ(big.data, "");
  // The limit is inclusive: a file of exactly 2000 bytes passes a limit of 2000.
  EXPECT_EQ(sandbox->download_file("/out/big.bin", 2000).data.size(), 2000u);
  try {
    sandbox->download_file("/out/broken");
    FAIL() << "no error";
  } catch (const SandboxError& e) {
    EXPECT_EQ(e.status(), 500);
  }
  sandbox->terminate();
}

TEST_F(E2BClientTest, WatchesReportEnvdEventsByTheirTypeNames) {
  // The effects take place when the code "mk" runs, which is what produces the events below.
  fake_.on_code("mk", {"",
                       "",
                       0,
                       {{FakeE2B::Effect::CREATE_FILE, "/out/sub/a.png", "png"},
                        {FakeE2B::Effect::MAKE_DIR, "/out/empty", ""}},
                       false});
  auto sandbox = create();
  sandbox->make_dir("/out");
  sandbox->make_dir("/out");  // exists: no failure
  // Both watches start before the code runs; changes made earlier would not be reported. The
  // directory has to exist by then, as the refusal for /nowhere shows.
  auto recursive = sandbox->watch_dir("/out", true);
  auto flat = sandbox->watch_dir("/out", false);
  EXPECT_THROW(sandbox->watch_dir("/nowhere", true), SandboxError);
  sandbox->execute_code("mk", 5);

  std::vector<std::string> seen;
  for (const auto& e : recursive->get_new_events()) seen.push_back(e.text());
  // One file in a new subdirectory gives three events: the directory appears, the file appears,
  // the file is written. Names are relative to the watched directory.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "FilesystemEvent(name='sub', type=FilesystemEventType.CREATE)",
                      "FilesystemEvent(name='sub/a.png', type=FilesystemEventType.CREATE)",
                      "FilesystemEvent(name='sub/a.png', type=FilesystemEventType.WRITE)",
                      "FilesystemEvent(name='empty', type=FilesystemEventType.CREATE)"}));
  EXPECT_TRUE(recursive->get_new_events().empty());  // read once
  // The two are "sub" and "empty"; the events of sub/a.png lie one level deeper.
  EXPECT_EQ(flat->get_new_events().size(), 2u);      // only the direct entries
  recursive->stop();
  // A stopped watch raises instead of answering with an empty list, which would look like a quiet
  // directory.
  EXPECT_THROW(recursive->get_new_events(), SandboxError);
  sandbox->terminate();
}

}  // namespace
}  // namespace kivo::sandbox
