// The converter dialog and the built-in player in the real program's window,
// with Debian's ffmpeg and ffprobe as the tools folder's media tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "convert/convert.h"
#include "page_test.h"
#include "support/sandbox.h"
#include "support/tools_sandbox.h"

namespace {

namespace fs = std::filesystem;
using guitest::Json;
using namespace std::chrono_literals;

// The web view's media pipeline starts slowly on a machine busy with other tests.
constexpr auto kMediaLoad = 60s;

class ConvertPlayerGui : public guitest::PageTest {
 protected:
  void SetUp() override {
    const fs::path bin = data_dir() / "bin";
    fs::create_directories(bin);
    fs::create_symlink("/usr/bin/ffmpeg", bin / "ffmpeg");
    fs::create_symlink("/usr/bin/ffprobe", bin / "ffprobe");
  }

  // Makes a media file with Debian's ffmpeg from lavfi sources.
  fs::path make_media(const std::string& name, const std::string& inputs_and_codecs) {
    const fs::path out = box_.path("media") / name;
    fs::create_directories(out.parent_path());
    const std::string cmd = "/usr/bin/ffmpeg -hide_banner -nostdin -v error -y " +
                            inputs_and_codecs + " '" + out.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  fs::path song(const std::string& name) {
    return make_media(name, "-f lavfi -i sine=frequency=440:duration=2 -c:a libmp3lame");
  }
  fs::path silent_video(const std::string& name, int seconds) {
    return make_media(name, "-f lavfi -i color=c=blue:size=32x32:rate=1:duration=" +
                                std::to_string(seconds) + " -c:v libx264 -pix_fmt yuv420p");
  }
  // AAC sound in an MP4 container: a "video" file with no picture at all.
  fs::path sound_only_mp4(const std::string& name) {
    return make_media(name, "-f lavfi -i sine=frequency=440:duration=2 -c:a aac -f mp4");
  }

  Json toasts(bool err) {
    return js(std::string("return Array.from(document.querySelectorAll('#toasts .toast") +
              (err ? ".err" : ":not(.err)") + " > span'), (s) => s.firstChild.textContent)");
  }

  // Clicks the button of `root` whose text is `text`.
  void press(const std::string& root, const std::string& text) {
    Json done = js(R"(
      const b = Array.from(document.querySelectorAll(arguments[0] + ' button'))
                    .find((x) => x.textContent.trim() === arguments[1]);
      if (!b) return false;
      b.click();
      return true;)",
                   Json::array({root, text}));
    ASSERT_EQ(done, true) << root << " has no button " << text;
  }

  // The converter form as the user sees it, or null while it is loading.
  Json conv() {
    return js(R"(
      const body = document.getElementById('convBody');
      if (document.getElementById('convOverlay').hidden) return 'closed';
      const err = body.querySelector('.err-box');
      if (err) return {error: err.textContent};
      if (!body.querySelector('.chip')) return null;
      const chips = Array.from(body.querySelectorAll('.chip'));
      const src = body.querySelector('.conv-src');
      const note = body.querySelector('.conv-note');
      return {
        name: src.querySelector('.conv-src-text > b').textContent,
        nameTitle: src.querySelector('.conv-src-text > b').title,
        nameElements: src.querySelector('.conv-src-text > b').children.length,
        info: src.querySelector('.conv-src-text > small') ?
            src.querySelector('.conv-src-text > small').textContent : null,
        batch: Array.from(body.querySelectorAll('.conv-batch > div'), (d) => d.textContent),
        presets: chips.map((c) => c.dataset.preset),
        on: chips.filter((c) => c.classList.contains('on')).map((c) => c.dataset.preset),
        disabled: chips.filter((c) => c.disabled).map((c) => c.dataset.preset),
        to: body.querySelector('.cut-row') ?
            body.querySelectorAll('.cut-row .clock-input')[1].value : null,
        note: note ? note.textContent : null,
        warn: note ? note.style.color === 'var(--warn)' : null,
        focus: document.activeElement.textContent,
      };)");
  }

  Json open_conv(const Json& src) {
    js("openConvert(arguments[0]); return null;", Json::array({src}));
    Json form;
    EXPECT_TRUE(eventually([&] {
      form = conv();
      return !form.is_null();
    }));
    return form;
  }

  void chip(const std::string& preset) {
    js("document.querySelector('#convBody .chip[data-preset=\"' + arguments[0] + '\"]').click();"
       "return null;",
       Json::array({preset}));
  }

  // Types into the cut row: the box, then the two times.
  void cut(bool on, const std::string& from, const std::string& to) {
    js(R"(
      const row = document.querySelector('#convBody .cut-row');
      const box = row.querySelector('input[type=checkbox]');
      if (box.checked !== arguments[0]) box.click();
      const [a, b] = row.querySelectorAll('.clock-input');
      a.value = arguments[1];
      a.dispatchEvent(new Event('input'));
      b.value = arguments[2];
      b.dispatchEvent(new Event('input'));
      return null;)",
       Json::array({on, from, to}));
  }

  // The newest conversion job of the page's list with that format.
  Json convert_job(const std::string& preset) {
    return js(R"(
      const all = Array.from(state.jobs.values())
                      .filter((j) => j.kind === 'convert' && j.format === arguments[0]);
      return all.length ? all[all.length - 1] : null;)",
              Json::array({preset}));
  }
};

TEST_F(ConvertPlayerGui, ConverterOffersWhatTheFileAllowsAndQueuesConversions) {
  const std::string markup = "<img src=x onerror=window.__pwned=1>.mp3";
  const fs::path music = song(markup);
  const fs::path silent = silent_video("silent.mp4", 2);
  const fs::path longer = silent_video("long.mp4", 1200);
  fs::create_directories(data_dir());
  seed_jobs(Json::array({Json{{"id", "done"},
                              {"url", "https://example.com/v"},
                              {"title", "Done clip"},
                              {"thumbnail", "https://127.0.0.1:1/thumb.jpg"},
                              {"kind", "video"},
                              {"status", "done"},
                              {"file", silent.string()},
                              {"duration", 2},
                              {"created", 100}}}));
  start_program();

  // A music file: every video chip disabled, MP3 320k chosen; a single
  // picked path opens the single-file form. Its name is text, never markup.
  Json form = open_conv(Json{{"paths", {music.string()}}});
  EXPECT_EQ(form["name"], markup);
  EXPECT_EQ(form["nameTitle"], music.string());
  EXPECT_EQ(form["nameElements"], 0);
  EXPECT_EQ(js("return typeof window.__pwned"), "undefined");
  // The page offers the native table's presets, in its order; a music file
  // leaves only its audio ones.
  Json all = Json::array(), video = Json::array(), audio = Json::array();
  for (const convert::Preset& p : convert::presets()) {
    all.push_back(std::string(p.key));
    (p.audio_only ? audio : video).push_back(std::string(p.key));
  }
  EXPECT_EQ(form["presets"], all);
  EXPECT_EQ(form["on"], Json({"mp3_320"}));
  EXPECT_EQ(form["disabled"], video);
  EXPECT_NE(form["info"].get<std::string>().find("no video · MP3"), std::string::npos) << form;
  EXPECT_EQ(form["focus"], "Convert");

  // A silent video: the audio chips are disabled instead, MP4 chosen.
  form = open_conv(Json{{"path", silent.string()}});
  EXPECT_EQ(form["on"], Json({"mp4"}));
  EXPECT_EQ(form["disabled"], audio);
  EXPECT_NE(form["info"].get<std::string>().find("32p · H264 · no sound"), std::string::npos)
      << form;

  // The size note for 16 MB on 20 minutes warns; a part brings it under.
  form = open_conv(Json{{"path", longer.string()}});
  EXPECT_EQ(form["to"], "20:00");
  EXPECT_EQ(form["note"], "");
  // In a 1140×760 window the whole form is in view without scrolling, down
  // to "Only a part".
  wd().set_window_rect(1140, 760);
  ASSERT_TRUE(eventually([&] { return js("return innerWidth") == 1140; }));
  EXPECT_EQ(js(R"(
    const body = document.getElementById('convBody');
    const row = body.querySelector('.cut-row').getBoundingClientRect();
    return [row.bottom <= body.getBoundingClientRect().bottom,
            body.scrollHeight <= body.clientHeight + 1];)"),
            Json({true, true}));
  chip("small16");
  form = conv();
  EXPECT_EQ(form["on"], Json({"small16"}));
  EXPECT_EQ(form["note"],
            "This is too long for 16 MB (≈ 29 MB at the lowest quality) — tick \"Only a part\" "
            "and pick a shorter piece.");
  EXPECT_EQ(form["warn"], true);
  cut(true, "0:00", "10:00");
  EXPECT_EQ(conv()["note"], "About 15 MB.");
  cut(true, "0:00", "1:00");
  form = conv();
  EXPECT_EQ(form["note"], "About 14 MB.");
  EXPECT_EQ(form["warn"], false);
  // An end before the start is refused with a notice and sends nothing.
  cut(true, "2:00", "1:00");
  EXPECT_EQ(conv()["warn"], true);  // no valid part: the whole length counts
  press("#convFoot", "Convert");
  ASSERT_TRUE(eventually(
      [&] { return toasts(true) == Json({"Enter a start and end time, like 1:20 and 2:45."}); }));
  EXPECT_TRUE(conv().is_object());
  EXPECT_TRUE(convert_job("small16").is_null());
  cut(true, "0:00", "1:00");
  press("#convFoot", "Convert");
  ASSERT_TRUE(eventually([&] { return !convert_job("small16").is_null(); }));
  EXPECT_TRUE(eventually([&] { return conv() == "closed"; }));
  Json job = convert_job("small16");
  EXPECT_EQ(job["section"], "0.000-60.000");  // sent as "0-60"
  EXPECT_EQ(job["thumbnail"], "");            // a bare path has no job behind it
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#toasts .toast:not(.err) small'),"
               "(s) => s.textContent)"),
            Json({"long.mp4"}));

  // A done job's Convert action sends its id: the conversion inherits the
  // job's thumbnail, which a bare path never has.
  js("setFilter('done'); return null;");
  act("done", "Convert to MP4, MP3, 3GP…");
  ASSERT_TRUE(eventually([&] { return conv().is_object(); }));
  chip("mkv");
  press("#convFoot", "Convert");
  ASSERT_TRUE(eventually([&] { return !convert_job("mkv").is_null(); }));
  EXPECT_EQ(convert_job("mkv")["thumbnail"], "https://127.0.0.1:1/thumb.jpg");
  // The list filter moved to all, so the new job is visible.
  EXPECT_EQ(js("return state.filter"), "all");

  // A file that is gone: the error box with the native text, Cancel stays.
  form = open_conv(Json{{"path", box_.path("media/gone.mp4").string()}});
  EXPECT_EQ(form, Json({{"error", "The file was moved or deleted."}}));
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#convFoot button'), (b) => "
               "b.textContent)"),
            Json({"Cancel"}));
  press("#convFoot", "Cancel");
  EXPECT_EQ(conv(), "closed");

  // Three picked files: the batch form without GIF; the missing one only
  // lowers the count.
  const std::string gone = box_.path("media/sub/gone.wav").string();
  form = open_conv(Json{{"paths", {music.string(), silent.string(), gone}}});
  EXPECT_EQ(form["name"], "3 files");
  EXPECT_EQ(form["batch"], Json({markup, "silent.mp4", "gone.wav"}));
  EXPECT_EQ(form["presets"].size(), convert::presets().size() - 1);
  EXPECT_EQ(form["on"], Json({"mp4"}));
  EXPECT_EQ(form["disabled"], Json::array());
  EXPECT_EQ(form["focus"], "Convert all");
  chip("flac");
  press("#convFoot", "Convert all");
  ASSERT_TRUE(eventually([&] {
    const Json t = toasts(false);
    return std::find(t.begin(), t.end(), Json("Converting 2 files…")) != t.end();
  })) << toasts(false);
  EXPECT_EQ(conv(), "closed");
  EXPECT_EQ(js("return Array.from(state.jobs.values()).filter((j) => j.format === 'flac').length"),
            2);
}

TEST_F(ConvertPlayerGui, PlayerPlaysFallsBackAndPreviewsResults) {
  const fs::path music = song("song.mp3");
  const fs::path clip = testsupport::media_files().mp4;
  const fs::path broken = box_.write("media/broken.mp4", "this is not a video at all");
  const fs::path no_picture = sound_only_mp4("no picture.mp4");
  const fs::path sound_job = sound_only_mp4("sound.mp4");
  fs::create_directories(data_dir());
  auto done = [](const std::string& id, const std::string& kind, const fs::path& file) {
    return Json{{"id", id},           {"url", "https://example.com/" + id},
                {"title", "T " + id}, {"kind", kind},
                {"status", "done"},   {"file", file.string()},
                {"created", 100}};
  };
  Json jobs = Json::array({done("song", "audio", music), done("clip", "video", clip),
                           done("broken", "video", broken), done("nopic", "video", no_picture),
                           done("sound", "audio", sound_job),
                           done("gone", "video", box_.path("media/gone.mp4"))});
  jobs[0]["thumbnail"] = "https://127.0.0.1:1/cover.jpg";
  seed_jobs(jobs);
  start_program();

  auto player = [&] {
    return js(R"(
      if (document.getElementById('playOverlay').hidden) return 'closed';
      const body = document.getElementById('playBody');
      const media = body.querySelector('audio, video, iframe');
      const err = body.querySelector('.play-err');
      return {
        title: document.getElementById('playTitle').textContent,
        cls: body.className,
        media: media ? media.tagName.toLowerCase() : null,
        paused: media && media.tagName !== 'IFRAME' ? media.paused : null,
        ready: media && media.tagName !== 'IFRAME' ? media.readyState : null,
        volume: media && media.tagName !== 'IFRAME' ? media.volume : null,
        cover: body.querySelector('.play-audio > img.cover') ?
            body.querySelector('.play-audio > img.cover').getAttribute('src') : null,
        err: err ? err.querySelector('b').textContent : null,
        grow: document.querySelector('#playFoot .grow').textContent,
        growTitle: document.querySelector('#playFoot .grow span') ?
            document.querySelector('#playFoot .grow span').title : null,
        buttons: Array.from(document.querySelectorAll('#playFoot button'),
                            (b) => b.textContent.trim()),
      };)");
  };

  // A done MP3: the audio layout with the cover, and the footer's actions.
  act("song", "Play");
  ASSERT_TRUE(eventually([&] { return player().is_object(); }));
  Json p = player();
  EXPECT_EQ(p["title"], "T song");
  EXPECT_EQ(p["media"], "audio");
  EXPECT_EQ(p["cover"], "https://127.0.0.1:1/cover.jpg");
  EXPECT_EQ(p["grow"], "song.mp3");
  EXPECT_EQ(p["growTitle"], music.string());
  EXPECT_EQ(p["buttons"], Json({"Default player", "Folder", "Convert"}));
  ASSERT_TRUE(eventually([&] { return player()["ready"] >= 1; }, kMediaLoad)) << player();
  EXPECT_EQ(player()["err"], nullptr);

  // The volume is kept across files; closing stops the sound.
  js("document.querySelector('#playBody audio').volume = 0.3; return null;");
  ASSERT_TRUE(eventually([&] {
    return js("return Math.abs(Number(localStorage.getItem('kqz.volume')) - 0.3) < 1e-6") == true;
  }));
  js("document.querySelector('#playOverlay [data-close]').click(); return null;");
  EXPECT_EQ(player(), "closed");
  EXPECT_EQ(js("return document.getElementById('playBody').childElementCount"), 0);
  act("clip", "Play");
  ASSERT_TRUE(
      eventually([&] { return player().is_object() && player()["ready"] >= 1; }, kMediaLoad))
      << player();
  p = player();
  EXPECT_EQ(p["media"], "video");
  EXPECT_NEAR(p["volume"].get<double>(), 0.3, 1e-6);
  EXPECT_EQ(p["err"], nullptr);
  // A stored value out of range is ignored.
  js("localStorage.setItem('kqz.volume', '2'); closePlayer(); return null;");
  act("clip", "Play");
  ASSERT_TRUE(
      eventually([&] { return player().is_object() && player()["ready"] >= 1; }, kMediaLoad))
      << player();
  EXPECT_EQ(player()["volume"], 1.0);

  // On a busy machine the web view can announce the metadata before it has
  // listed the file's streams, with no picture size yet: a video is not
  // judged pictureless then. The announcement is made here at once, before
  // the web view has read anything.
  js(R"(
    window.earlyMetadata = new MutationObserver((changes) => {
      for (const change of changes)
        for (const node of change.addedNodes)
          if (node.tagName === 'VIDEO') node.dispatchEvent(new Event('loadedmetadata'));
    });
    window.earlyMetadata.observe(document.getElementById('playBody'), {childList: true});
    closePlayer();
    return null;)");
  act("clip", "Play");
  ASSERT_TRUE(eventually(
      [&] {
        p = player();
        return p.is_object() && (p["ready"] >= 1 || !p["err"].is_null());
      },
      kMediaLoad))
      << player();
  js("window.earlyMetadata.disconnect(); return null;");
  EXPECT_EQ(p["err"], nullptr);
  EXPECT_EQ(p["media"], "video");

  // A file the web view cannot decode: the failure display, whose button
  // hands the file to the default player and closes the overlay.
  act("broken", "Play");
  ASSERT_TRUE(
      eventually([&] { return player().is_object() && !player()["err"].is_null(); }, kMediaLoad))
      << player();
  EXPECT_EQ(player()["err"], "This file's format can't play inside ZORV.");
  press("#playBody .play-err", "Play in your default player");
  EXPECT_EQ(player(), "closed");

  // A video job without a picture is paused and shows the failure display;
  // an audio job in the same kind of container is not treated so.
  act("nopic", "Play");
  ASSERT_TRUE(
      eventually([&] { return player().is_object() && !player()["err"].is_null(); }, kMediaLoad))
      << player();
  EXPECT_EQ(js("return document.querySelector('#playBody video')"), nullptr);
  act("sound", "Play");
  ASSERT_TRUE(
      eventually([&] { return player().is_object() && player()["ready"] >= 1; }, kMediaLoad))
      << player();
  p = player();
  EXPECT_EQ(p["media"], "video");
  EXPECT_EQ(p["err"], nullptr);

  // The player's Convert button opens the converter for the job.
  press("#playFoot", "Convert");
  EXPECT_EQ(player(), "closed");
  ASSERT_TRUE(eventually([&] {
    return js("const b = document.querySelector('#convBody .conv-src-text > b');"
              "return b ? b.textContent : null") == "sound.mp4";
  }));
  js("document.getElementById('convOverlay').hidden = true; return null;");

  // A file that is gone: an error notice, and the player stays closed.
  act("gone", "Play");
  ASSERT_TRUE(eventually([&] { return toasts(true) == Json({"The file was moved or deleted."}); }));
  EXPECT_EQ(player(), "closed");

  // Embedded players of the search results.
  EXPECT_EQ(js(R"(return [
      'https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=10',
      'https://youtube.com/shorts/abc_-12',
      'https://youtu.be/abcdef?si=x',
      'https://www.youtube.com/watch?v=abc',
      'https://SoundCloud.com/artist/track?a=1&b=2',
      'https://www.dailymotion.com/video/x8abc',
      'https://notyoutube.com/watch?v=abcdefgh',
    ].map((url) => embedUrl({url}));)"),
            Json({"https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?autoplay=1&rel=0&"
                  "modestbranding=1",
                  "https://www.youtube-nocookie.com/embed/abc_-12?autoplay=1&rel=0&"
                  "modestbranding=1",
                  "https://www.youtube-nocookie.com/embed/abcdef?autoplay=1&rel=0&"
                  "modestbranding=1",
                  nullptr,
                  "https://w.soundcloud.com/player/"
                  "?url=https%3A%2F%2FSoundCloud.com%2Fartist%2Ftrack%3Fa%3D1%26b%3D2&auto_"
                  "play=true&visual=true&show_comments=false",
                  nullptr, nullptr}));

  // The preview of a YouTube Short, then of a SoundCloud track; Escape
  // closes it and empties the body.
  js("previewResult({url: 'https://www.youtube.com/shorts/abcdefg', title: '<b>Short</b>'});"
     "return null;");
  p = player();
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["title"], "<b>Short</b>");
  EXPECT_EQ(p["media"], "iframe");
  EXPECT_EQ(p["cls"], "play-body");
  EXPECT_EQ(p["grow"], "Doesn't start? Some videos can only be watched on YouTube.");
  EXPECT_EQ(p["buttons"].size(), 3u);
  EXPECT_EQ(p["buttons"][0], "Open on site");
  EXPECT_EQ(p["buttons"][1], "MP3");  // the default audio format
  EXPECT_EQ(p["buttons"][2], "Download");
  EXPECT_EQ(js("const f = document.querySelector('#playBody iframe');"
               "return [f.getAttribute('src'), f.getAttribute('allow'), f.allowFullscreen,"
               " f.getAttribute('referrerpolicy')]"),
            Json({"https://www.youtube-nocookie.com/embed/abcdefg?autoplay=1&rel=0&"
                  "modestbranding=1",
                  "autoplay; encrypted-media; picture-in-picture; fullscreen", true,
                  "strict-origin-when-cross-origin"}));
  js("previewResult({url: 'https://soundcloud.com/a/b', title: 'Track'}); return null;");
  p = player();
  EXPECT_EQ(p["cls"], "play-body sc");
  EXPECT_EQ(p["grow"], "Doesn't start? Some videos can only be watched on SoundCloud.");
  EXPECT_EQ(js("return document.querySelectorAll('#playBody iframe').length"), 1);
  js("document.body.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
     "return null;");
  EXPECT_EQ(player(), "closed");
  EXPECT_EQ(js("const b = document.getElementById('playBody');"
               "return [b.childElementCount, b.className]"),
            Json({0, "play-body"}));
}

}  // namespace
