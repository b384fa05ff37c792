// The page's first-run setup card, versions section, settings dialog and
// extension dialog in the real program's window, driven through
// WebKitWebDriver under Xvfb.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "page_test.h"
#include "support/fixture_server.h"
#include "support/sandbox.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using guitest::Json;
using namespace std::chrono_literals;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Writes a zip holding one executable script `name` that answers --version,
// and its lower-case hex SHA-256 beside it ("<zip>.sha256").
std::string make_tool_zip(const fs::path& zip, const std::string& name) {
  auto child = util::new_tool_command("/usr/bin/python3")
                   .arg("-c")
                   .arg(
                       "import sys, zipfile, hashlib\n"
                       "i = zipfile.ZipInfo(sys.argv[2], date_time=(2020, 1, 1, 0, 0, 0))\n"
                       "i.create_system = 3\n"
                       "i.external_attr = 0o100755 << 16\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                       "    z.writestr(i, '#!/bin/sh\\necho 2024.04.09\\n')\n"
                       "digest = hashlib.sha256(open(sys.argv[1], 'rb').read()).hexdigest()\n"
                       "open(sys.argv[1] + '.sha256', 'w').write(digest)\n")
                   .arg(zip.string())
                   .arg(name)
                   .start();
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  auto status = child->wait();
  EXPECT_TRUE(status && status->success());
  return testsupport::read_all(zip.string() + ".sha256");
}

class SetupSettingsGui : public guitest::PageTest {
 protected:
  void write_at(const fs::path& p, const std::string& content) {
    box_.write(fs::relative(p, box_.path("")).string(), content);
  }

  void write_script(const fs::path& p, const std::string& body) {
    write_at(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }

  // Sets a control's value (or a switch's state) and sends its change event.
  void change(const std::string& id, const Json& value) {
    js(R"(
      const c = document.getElementById(arguments[0]);
      if (c.type === 'checkbox') c.checked = arguments[1]; else c.value = arguments[1];
      c.dispatchEvent(new Event('change', {bubbles: true}));
      return null;)",
       Json::array({id, value}));
  }

  void click(const std::string& selector) {
    ASSERT_EQ(js("const b = document.querySelector(arguments[0]); if (!b) return false; b.click(); "
                 "return true;",
                 Json::array({selector})),
              true)
        << selector;
  }

  Json setting(const std::string& key) {
    return js("return state.settings[arguments[0]] ?? null", Json::array({key}));
  }

  Json toasts() {
    return js(
        "return Array.from(document.querySelectorAll('#toasts .toast'), (t) => ({err: "
        "t.classList.contains('err'), text: t.querySelector('span').firstChild.textContent, sub: "
        "t.querySelector('small') ? t.querySelector('small').textContent : null}))");
  }

  Json setup_rows() {
    return js(R"(
      return Array.from(document.querySelectorAll('#setupTools .tool-row'), (r) => ({
        label: r.querySelector('b').textContent,
        state: r.querySelector('span').textContent,
        bar: r.querySelector('.bar > i').style.width,
        done: r.classList.contains('done'),
      }));)");
  }

  testsupport::FixtureServer server_;
  // The driver starts the program with the environment of its own start, so
  // the manifest address is set before the first wd().
  testsupport::EnvVar manifest_env_{"KQZ_TOOLS_MANIFEST", server_.url("/m.json")};
};

TEST_F(SetupSettingsGui, SetupRetriesUntilTheToolsAreInstalledAndVersionsShowThem) {
  server_.answer("/m.json", 503, "down");
  start_program();

  // Without tools the card covers the window and shows the native error.
  ASSERT_TRUE(
      eventually([&] { return js("return document.getElementById('setupErr').hidden") == false; }));
  EXPECT_EQ(js("return ['setup', 'setupRetry'].map((id) => document.getElementById(id).hidden)"),
            Json({false, false}));
  const std::string err = js("return document.getElementById('setupErr').textContent");
  EXPECT_EQ(err.rfind("Could not reach 127.0.0.1", 0), 0u) << err;
  EXPECT_EQ(js("return state.ready"), false);

  // Progress rows: unknown total, verify, and markup in a name stays text.
  js(R"(
    onToolProgress({id: 'deno', name: 'Deno', version: '1.44', phase: 'download', received: 1536, total: 0});
    onToolProgress({id: 'x', name: '<i>X</i>', version: '1', phase: 'download', received: 512, total: 1024});
    onToolProgress({id: 'x', name: '<i>X</i>', version: '1', phase: 'verify', received: 1024, total: 1024});
    return null;)");
  EXPECT_EQ(setup_rows(), Json::parse(R"([
      {"label": "Deno 1.44", "state": "1.5 KB", "bar": "0%", "done": false},
      {"label": "<i>X</i> 1", "state": "Checking…", "bar": "100%", "done": false}])"));
  EXPECT_EQ(js("return document.querySelectorAll('#setupTools b i').length"), 0);

  // A hand-over (a second launch with a deep link) while the tools are
  // missing waits: no dialog opens until setup succeeds.
  {
    guitest::Child second({KQZ_PROGRAM, "rozivi://add?url=http%3A%2F%2F127.0.0.1%3A1%2Fheld"});
    ASSERT_EQ(second.wait_exit(30000), 0);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(js("return [state.addOpen, document.getElementById('addOverlay').hidden]"),
            Json({false, true}));

  // Ctrl+V with a link on the clipboard waits the same way: the keyboard
  // stays in the setup card, on its own "Try again".
  js(R"(
    const real = window.__realCall = window.call;
    window.call = (cmd, args) => cmd === 'read_clipboard' ?
        Promise.resolve('http://127.0.0.1:1/pasted') : real(cmd, args);
    document.getElementById('setupRetry').focus();
    return null;)");
  wd().press({"v"}, {guitest::WebDriver::kControl});
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(js("return [state.addOpen, document.getElementById('addOverlay').hidden, "
               "state.addQueue.length, document.activeElement.id]"),
            Json({false, true, 1, "setupRetry"}));
  wd().press({guitest::WebDriver::kTab});
  EXPECT_EQ(js("return !!document.activeElement.closest('#setup')"), true);
  wd().press({guitest::WebDriver::kEscape});
  EXPECT_EQ(js("return document.getElementById('setup').hidden"), false);
  js("window.call = window.__realCall; return null;");

  // The manifest comes back with a real package: "Try again" installs it,
  // its events add a row below the others and the card goes away.
  const fs::path zip = box_.path("yt-dlp.zip");
  const std::string sha = make_tool_zip(zip, "yt-dlp");
  const std::size_t size = fs::file_size(zip);
  ASSERT_EQ(sha.size(), 64u);
  testsupport::Route pkg;
  pkg.body = testsupport::read_all(zip);
  server_.route("/yt-dlp.zip", pkg);
  const std::string entry = R"({"id":"yt-dlp","name":"yt-dlp","version":"2024.04.09","url":")" +
                            server_.url("/yt-dlp.zip") + R"(","sha256":")" + sha + R"(","size":)" +
                            std::to_string(size) + R"(,"files":["yt-dlp"]})";
  server_.answer("/m.json", 200, R"({"tools":[)" + entry + "]}");
  click("#setupRetry");
  ASSERT_TRUE(eventually([&] {
    return js("return document.getElementById('setup').hidden") == true;
  })) << js("return document.getElementById('setupErr').textContent");
  EXPECT_EQ(js("return state.ready"), true);
  // The hand-over that waited opens now.
  ASSERT_TRUE(eventually([&] { return js("return state.addOpen") == true; }));
  EXPECT_EQ(js("return addUI.ctx && addUI.ctx.url"), "http://127.0.0.1:1/held");
  js("closeAdd(); return null;");
  // Then the pasted link.
  ASSERT_TRUE(eventually([&] {
    return js("return state.addOpen && addUI.ctx && addUI.ctx.url") == "http://127.0.0.1:1/pasted";
  }));
  js("closeAdd(); return null;");
  Json rows = setup_rows();
  ASSERT_EQ(rows.size(), 3u) << rows;
  EXPECT_EQ(rows[2], Json::parse(R"({"label": "yt-dlp 2024.04.09", "state": "Ready",
                                     "bar": "100%", "done": true})"));

  // The manifest now also lists tools that are not installed (aria2 under
  // the id the tool source gives it); the application's own server stays
  // out of reach.
  server_.answer(
      "/m.json", 200,
      R"({"tools":[)" + entry +
          R"(,{"id":"deno","name":"deno","version":"1.44","url":"http://127.0.0.1:1/d.zip","sha256":"00","size":1,"files":["deno"]})"
          R"(,{"id":"aria2c","name":"aria2","version":"1.37","url":"http://127.0.0.1:1/a.zip","sha256":"00","size":1,"files":["aria2c"]}]})");
  click("#sideVer");
  ASSERT_TRUE(eventually([&] {
    return js("return document.querySelectorAll('#verTable .n').length") == 4;
  })) << js("return [document.getElementById('verTable').textContent, JSON.stringify(ver.info)]");
  EXPECT_EQ(js("return document.getElementById('setOverlay').hidden"), false);
  Json table =
      js("return Array.from(document.querySelectorAll('#verTable > *'), (c) => c.textContent)");
  const std::string version = js("return state.version");
  EXPECT_EQ(table, Json({"Component",
                         "Installed",
                         "Latest",
                         "",
                         "ZORV Video Downloader",
                         version,
                         "—",
                         "Unknown",
                         "Video engine (yt-dlp)",
                         "2024.04.09",
                         "2024.04.09",
                         "✓ Latest",
                         "Deno (YouTube)",
                         "—",
                         "1.44",
                         "Missing",
                         "aria2 (Turbo)",
                         "—",
                         "1.37",
                         "Missing"}));
  EXPECT_EQ(js("return document.getElementById('sideVerState').textContent"), "Offline");
  EXPECT_EQ(js("return document.getElementById('verChecked').textContent"),
            "Could not reach the update server");
  EXPECT_EQ(js("return document.getElementById('verNotes').hidden"), true);
  EXPECT_EQ(
      js("const b = document.getElementById('sAppUpd'); return [b.dataset.mode, b.textContent]"),
      Json({"check", "Check now"}));

  // "Check now" while offline says nothing and enables the button again.
  click("#sAppUpd");
  ASSERT_TRUE(eventually([&] {
    return js("return document.getElementById('sAppUpd').disabled") == false &&
           js("return document.getElementById('verChecked').textContent") ==
               "Could not reach the update server";
  }));
  EXPECT_EQ(toasts(), Json::array());

  // "Update engine" reports its outcome and loads the versions again.
  click("#sEngineUpd");
  EXPECT_EQ(js("return document.getElementById('sEngineUpd').disabled"), true);
  ASSERT_TRUE(eventually(
      [&] { return js("return document.getElementById('sEngineUpd').disabled") == false; }));
  Json engine = toasts();
  ASSERT_EQ(engine.size(), 1u) << engine;
  const std::string title = engine[0]["text"];
  EXPECT_TRUE(title == "Engine updated" || title == "Engine update failed") << engine;
  // Its reload of the versions ends before the answers below are shown.
  ASSERT_TRUE(eventually([&] {
    return js("return document.getElementById('verChecked').textContent") ==
           "Could not reach the update server";
  }));

  // An answer offering a newer version with notes: notes as plain text, the
  // install mode, and the sidebar offer.
  Json shown = js(R"(
    ver.info = {online: true, checkedAt: Date.now(), tools: [],
                app: {latest: '99.0.1', notes: '<b>Faster</b> & better'}};
    renderVersions();
    renderSideVer();
    const n = document.getElementById('verNotes');
    const b = document.getElementById('sAppUpd');
    return [n.hidden, n.textContent, n.querySelectorAll('b').length, b.dataset.mode, b.textContent,
            document.getElementById('sideVerState').textContent,
            document.getElementById('verChecked').textContent.startsWith('Checked ')];)");
  EXPECT_EQ(shown, Json({false, "Coming in v99.0.1: <b>Faster</b> & better", 1, "install",
                         "Update now", "v99.0.1 available", true}));
  Json current = js(R"(
    ver.info.app = {latest: state.version, notes: 'Fixes'};
    renderVersions();
    return document.getElementById('verNotes').textContent;)");
  EXPECT_EQ(current, "What's new in v" + version + ": Fixes");

  // "Update now" hides Settings, shows the banner and reports the failure
  // there; the banner button is the way to try again.
  js("ver.info.app = {latest: '99.0.1', notes: null}; renderVersions(); return null;");
  click("#sAppUpd");
  EXPECT_EQ(js("return [document.getElementById('setOverlay').hidden, "
               "document.getElementById('updateBanner').hidden]"),
            Json({true, false}));
  ASSERT_TRUE(eventually([&] {
    const std::string t = js("return document.getElementById('updateText').textContent");
    return t.rfind("Update failed: ", 0) == 0;
  }));
  EXPECT_EQ(js("return [document.getElementById('btnUpdateNow').disabled, "
               "document.getElementById('sAppUpd').disabled]"),
            Json({false, true}));

  // Version comparison and the chips.
  EXPECT_EQ(js(R"(return [cmpVer('1.0.10', '1.0.9'), cmpVer('2026.10.26', '2026.11.02'),
                          cmpVer('8.1.3-zorv2', '8.1.3-zorv1'), cmpVer('abc', ''), cmpVer('1.0', '1'),
                          chip('1.0', null).textContent, chip(null, '1.0').textContent,
                          chip('2', '10').className, chip('10', '2').className];)"),
            Json({1, -1, 1, 0, 0, "Unknown", "Missing", "chip-st new", "chip-st ok"}));
}

TEST_F(SetupSettingsGui, SettingsSaveAtOnceAndTheExtensionDialogGuidesTheUser) {
  // Tools ready, two browsers: Vivaldi's extension reported 29 days ago,
  // Brave's 31 days ago; the extension's files are in place.
  for (const char* tool : {"yt-dlp", "ffmpeg", "ffprobe", "deno"})
    write_script(data_dir() / "bin" / tool, "echo 1.0");
  write_script(box_.path("home/.local/bin/vivaldi"), "exit 0");
  write_script(box_.path("home/.local/bin/brave-browser"), "exit 0");
  const std::int64_t day = 24LL * 3600 * 1000;
  write_at(data_dir() / "extensions.json", R"({"brave":)" + std::to_string(now_ms() - 31 * day) +
                                               R"(,"vivaldi":)" +
                                               std::to_string(now_ms() - 29 * day) + "}");
  write_at(data_dir() / "extension" / "manifest.json", "{}");
  write_at(data_dir() / "extension" / "background.js", "");
  write_at(data_dir() / "settings.json",
           R"({"maxConcurrent":7,"speedLimitKb":300,"turbo":false,"connections":8,)"
           R"("audioFormat":"mp3","scheduleTime":"01:15"})");
  start_program();

  // The one-time prompt: recorded, but no dialog since Vivaldi has it.
  ASSERT_TRUE(eventually([&] { return setting("extPrompted") == true; }))
      << js("return [state.ready, JSON.stringify(state.settings), "
            "document.getElementById('setupErr').textContent]");
  EXPECT_EQ(js("return document.getElementById('extOverlay').hidden"), true);

  click("#btnSettings");
  EXPECT_EQ(js("return document.getElementById('setOverlay').hidden"), false);
  Json shown = js(R"(
    const v = (id) => document.getElementById(id);
    return [v('sMax').selectedIndex, v('sLimit').value, v('sConn').value, v('sConn').disabled,
            v('sLater').value, v('sAfmt').value, v('sFolders').checked];)");
  EXPECT_EQ(shown, Json({-1, "0", "8", true, "01:15", "mp3", true}));
  EXPECT_EQ(setting("speedLimitKb"), 300);
  const std::string bridge = js("return document.getElementById('sBridge').textContent");
  EXPECT_TRUE(bridge.rfind("Adds an ZORV button to Chrome, Edge, Brave and Opera. App link is "
                           "active on port ",
                           0) == 0 ||
              bridge == "The browser link could not start (port in use). Restart ZORV.")
      << bridge;

  // Turbo on enables "Connections per file" once the answer is shown.
  change("sTurbo", true);
  ASSERT_TRUE(eventually([&] { return setting("turbo") == true; }));
  EXPECT_EQ(js("return document.getElementById('sConn').disabled"), false);
  change("sTurbo", false);
  ASSERT_TRUE(
      eventually([&] { return js("return document.getElementById('sConn').disabled") == true; }));

  // The time: an empty value saves nothing, 23:30 is saved as text.
  change("sLater", "");
  change("sLater", "23:30");
  ASSERT_TRUE(eventually([&] { return setting("scheduleTime") == "23:30"; }));

  // The subtitle list is shown as the native side cleaned it.
  change("sSubs", "en,<b>de</b>!!");
  ASSERT_TRUE(eventually([&] { return setting("subLangs") == "en,bdeb"; }));
  EXPECT_EQ(js("return document.getElementById('sSubs').value"), "en,bdeb");

  // A new audio default replaces the file type remembered from the add
  // dialog at once.
  js("state.session.afmt = 'mp3'; return null;");
  change("sAfmt", "m4a");
  ASSERT_TRUE(eventually([&] { return setting("audioFormat") == "m4a"; }));
  EXPECT_EQ(js("return state.session.afmt"), nullptr);
  change("sMax", "3");
  ASSERT_TRUE(eventually([&] { return setting("maxConcurrent") == 3; }));
  change("sLimit", "512");
  ASSERT_TRUE(eventually([&] { return setting("speedLimitKb") == 512; }));

  // Two saves in flight both stay, and their answers leave the text of a box
  // being typed in alone.
  js("const b = document.getElementById('sSubs'); b.focus(); b.value = 'fr,'; return null;");
  EXPECT_EQ(wd().execute_async(R"(
    const done = arguments[arguments.length - 1];
    Promise.all([saveSettings({maxConcurrent: 2}), saveSettings({speedLimitKb: 256})])
        .then(() => done([state.settings.maxConcurrent, state.settings.speedLimitKb,
                          document.getElementById('sSubs').value]), (e) => done(String(e)));)"),
            Json({2, 256, "fr,"}));
  js("document.getElementById('sSubs').blur(); return null;");
  change("sMax", "3");
  change("sLimit", "512");
  ASSERT_TRUE(
      eventually([&] { return setting("maxConcurrent") == 3 && setting("speedLimitKb") == 512; }));

  // Launch at login: the switch shows the entry the first start made, and
  // follows the answer both ways.
  const fs::path entry =
      box_.path("home/.config/autostart") / (std::string(KQZ_APP_ID) + ".desktop");
  EXPECT_EQ(js("return document.getElementById('sAuto').checked"), fs::exists(entry));
  change("sAuto", false);
  ASSERT_TRUE(eventually([&] { return !fs::exists(entry); }));
  change("sAuto", true);
  // A build run from the temporary folder is never registered, so a checkout
  // there sees the switch go back off.
  const std::string program = fs::weakly_canonical(KQZ_PROGRAM).string();
  const bool in_temp =
      program.starts_with("/tmp/") || program.starts_with(fs::temp_directory_path().string() + "/");
  if (in_temp) {
    ASSERT_TRUE(
        eventually([&] { return js("return document.getElementById('sAuto').checked") == false; }));
    EXPECT_FALSE(fs::exists(entry));
  } else {
    // The entry is written before the answer reaches the switch.
    ASSERT_TRUE(eventually([&] {
      return fs::exists(entry) && js("return document.getElementById('sAuto').checked") == true;
    }));
  }

  // A refused save shows nothing and keeps the page's copy.
  Json refused = wd().execute_async(R"(
    const done = arguments[0];
    saveSettings({maxConcurrent: 'many'}).then(() => done('saved'), (e) => done(String(e)));)");
  EXPECT_NE(refused, "saved");
  EXPECT_EQ(setting("maxConcurrent"), 3);

  // Every saved value is on disk.
  Json file = Json::parse(testsupport::read_all(data_dir() / "settings.json"));
  EXPECT_EQ(file["scheduleTime"], "23:30");
  EXPECT_EQ(file["audioFormat"], "m4a");
  EXPECT_EQ(file["extPrompted"], true);
  EXPECT_EQ(file["speedLimitKb"], 512);
  EXPECT_EQ(file["subLangs"], "en,bdeb");

  // "Get extension": Settings closes, the dialog lists both browsers.
  click("#sGetExt");
  ASSERT_TRUE(eventually(
      [&] { return js("return document.querySelectorAll('#extBody .br-row').length") == 2; }));
  EXPECT_EQ(js("return [document.getElementById('setOverlay').hidden, "
               "document.getElementById('extOverlay').hidden]"),
            Json({true, false}));
  const std::string rows_js = R"(
    return Array.from(document.querySelectorAll('#extBody .br-row'), (r) => ({
      logo: r.querySelector('.br-logo').textContent,
      status: r.querySelector('small').textContent,
      buttons: Array.from(r.querySelectorAll('button'), (b) => b.textContent),
      active: r.classList.contains('active'),
    }));)";
  EXPECT_EQ(js(rows_js), Json::parse(R"([
      {"logo": "B", "status": "Not added yet", "buttons": ["Add"], "active": false},
      {"logo": "V", "status": "✓ Added", "buttons": ["Add again"], "active": false}])"));
  EXPECT_EQ(js("return document.querySelectorAll('#extBody .ext-steps').length"), 0);

  // "Add" for Brave: no store link, so developer mode with its steps.
  js("document.querySelector('#extBody .br-row .btn-primary').click(); return null;");
  ASSERT_TRUE(eventually([&] { return js("return ext.mode") == "dev"; }));
  ASSERT_TRUE(eventually(
      [&] { return js("return document.querySelectorAll('#extBody .ext-steps').length") == 1; }));
  Json steps = js(R"(
    const s = document.querySelector('#extBody .ext-steps');
    return [s.querySelector('h4').textContent,
            Array.from(s.querySelectorAll('li'), (l) => l.textContent),
            Array.from(s.querySelectorAll('.ext-path code'), (c) => c.textContent),
            s.querySelector('.ext-wait').className, s.querySelector('.ext-wait').textContent,
            document.querySelector('#extBody .br-row.active .br-logo').textContent];)");
  EXPECT_EQ(steps[0], "Finish in Brave — a new window just opened");
  EXPECT_EQ(steps[1][0],
            "In its address bar press Ctrl\u00a0+\u00a0V and Enter — opens "
            "brave://extensions (already copied)");
  EXPECT_EQ(steps[1][1], "Turn on Developer mode (switch at the top right)");
  EXPECT_EQ(steps[1][3],
            "Press Copy folder path below, then in the folder window Ctrl + V, "
            "Enter, Select Folder");
  EXPECT_EQ(steps[2], Json({"brave://extensions", (data_dir() / "extension").string()}));
  EXPECT_EQ(steps[3], "ext-wait");
  EXPECT_EQ(steps[4], "Waiting for Brave…");
  EXPECT_EQ(steps[5], "B");

  // "Copy address" copies the address without its trailing slash.
  js("Array.from(document.querySelectorAll('#extBody .ext-path button')).find((b) => "
     "b.textContent === 'Copy address').click(); return null;");
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : toasts())
      if (t["text"] == "brave://extensions copied") return true;
    return false;
  }));

  // Brave's check-in while the steps show: the done line.
  js("renderExt('brave'); return null;");
  ASSERT_TRUE(eventually([&] {
    return js("const w = document.querySelector('#extBody .ext-wait'); return w && w.className") ==
           "ext-wait ok";
  }));
  EXPECT_EQ(js("return document.querySelector('#extBody .ext-wait').textContent"),
            "Added to Brave! The ZORV button is ready.");

  // A failing add: the native text in an error notice; the steps are the
  // ones done by hand in Vivaldi, claiming no window and no copy, without a
  // wait, and without the folder step or the missing folder.
  fs::remove(data_dir() / "extension" / "background.js");
  js("Array.from(document.querySelectorAll('#extBody .br-row button')).find((b) => "
     "b.textContent === 'Add again').click(); return null;");
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : toasts())
      if (t["err"] == true &&
          t["text"] == "The extension files are missing. Please reinstall ZORV Video Downloader.")
        return true;
    return false;
  }));
  ASSERT_TRUE(eventually([&] {
    return js("const a = document.querySelector('#extBody .br-row.active .br-logo');"
              "return [a && a.textContent, document.querySelectorAll('#extBody .ext-path').length,"
              "document.querySelector('#extBody .ext-steps h4').textContent]") ==
           Json({"V", 1, "Add it by hand in Vivaldi"});
  }));
  EXPECT_EQ(js("return [Array.from(document.querySelectorAll('#extBody .ext-steps li'), "
               "(l) => l.textContent), document.querySelectorAll('#extBody .ext-wait').length]"),
            Json({Json({"Open vivaldi://extensions in Vivaldi",
                        "Turn on Developer mode (switch at the top right)", "Click Load unpacked"}),
                  0}));

  // Steps without a browser, and the store steps.
  Json other = js(R"(
    const byHand = stepsBox(null, null);
    ext.mode = 'store';
    const edge = stepsBox({id: 'edge', name: 'Microsoft Edge'}, '/x');
    const chrome = storeSteps({id: 'chrome', name: 'Google Chrome'});
    ext.mode = 'dev';
    const gx = stepsBox({id: 'operagx', name: 'Opera GX', extUrl: 'opera://extensions/'}, null);
    const odd = browserLogo({id: 'chromium', name: 'Ünknown'});
    return [byHand.querySelector('h4').textContent,
            Array.from(byHand.querySelectorAll('.ext-path code'), (c) => c.textContent),
            byHand.querySelectorAll('.ext-wait').length,
            byHand.querySelector('li').textContent,
            edge.querySelector('h4').textContent, edge.querySelector('li').textContent,
            chrome.querySelector('li').textContent,
            gx.querySelectorAll('li small')[1].textContent,
            odd.textContent, odd.style.background,
            seenRecently({lastSeen: 0}), seenRecently({lastSeen: Date.now() + 1000})];)");
  EXPECT_EQ(other, Json({"Add it by hand", Json({"chrome://extensions"}), 0,
                         "Open chrome://extensions in your browser",
                         "Finish in Microsoft Edge — the store page just opened", "Click Get",
                         "Click Add to Chrome", " (switch at the top right)", "Ü", "var(--grad)",
                         false, true}));
}

}  // namespace
