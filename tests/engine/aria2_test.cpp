#include "engine/aria2.h"
#include "engine/aria2_args.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine/engine.h"
#include "engine/progress.h"
#include "engine/run.h"
#include "engine/torrent.h"
#include "engine/torrent_names.h"
#include "shell/recording_shell.h"
#include "support/fixture_server.h"
#include "support/private_network.h"
#include "support/sandbox.h"
#include "support/state_access.h"
#include "util/capture.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
namespace json = util::json;
using engine::Job;
using engine::LineAnswer;
using engine::RunProgress;
using engine::Status;
using testsupport::FixtureServer;

constexpr const char* kEllipsisPeers = "Finding peers\u2026";

TEST(Aria2Parse, Sizes) {
  struct Case {
    const char* text;
    std::optional<double> bytes;
  } cases[] = {
      {"1.5KiB", 1536},
      {"0B", 0},
      {"512", 512},
      {" 2MiB ", 2097152},
      {"1GiB", 1073741824.0},
      {"1TiB", 1099511627776.0},
      {"3 KiB", 3072},
      {"+4B", 4},
      {"-4B", -4},
      {"1e3B", 1000},
      {"KiB", std::nullopt},
      {"B", std::nullopt},
      {"", std::nullopt},
      {"n/a", std::nullopt},
      {"1.5kib", std::nullopt},
      {"1BB", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5KB", std::nullopt},  // only the binary units are aria2c's
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::parse_size(c.text), c.bytes) << c.text;
}

TEST(Aria2Parse, RemainingTime) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"1h2m3s", 3723},
      {"45s", 45},
      {"2m", 120},
      {"1h5s", 3605},
      {"5", 0},
      {"1m5", 60},
      {"n/a", -1},
      {"1x", -1},
      {"h", -1},
      {"", 0},
      {"99999999999999999999s", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(engine::parse_eta(c.text), c.seconds) << c.text;
}

TEST(Aria2Parse, ReadoutLines) {
  auto r = engine::parse_readout("[#2089b0 12MiB/1.2GiB(1%) CN:16 DL:3.1MiB ETA:6m12s]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->downloaded, 12u * 1048576);
  EXPECT_EQ(r->total, static_cast<std::uint64_t>(1.2 * 1073741824.0));
  EXPECT_DOUBLE_EQ(r->speed, 3.1 * 1048576);
  EXPECT_EQ(r->eta, 372);

  r = engine::parse_readout("[#a1b2c3 0B/0B CN:0 SD:0 DL:0B]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->downloaded, 0u);
  EXPECT_EQ(r->eta, -1);
  EXPECT_EQ(r->speed, 0);

  // A later token of the same kind wins; an unreadable total is 0.
  r = engine::parse_readout("[#1 5B/x DL:1B DL:7B ETA:1s ETA:9s]");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total, 0u);
  EXPECT_EQ(r->speed, 7);
  EXPECT_EQ(r->eta, 9);

  for (const char* bad : {"[#2089b0 12MiB/1.2GiB(1%) CN:16", "[#2089b0]", "[#2089b0 12MiB]",
                          "[#2089b0 x/1MiB]", "[2089b0 1B/1B]"})
    EXPECT_FALSE(engine::parse_readout(bad)) << bad;
}

TEST(Aria2Parse, ReadoutRuleForTorrents) {
  Job torrent;
  torrent.kind = "torrent";
  RunProgress p;
  p.parts = 1;
  p.stage = kEllipsisPeers;
  // Nothing flowing yet: still looking for peers, but the run now shows running.
  EXPECT_EQ(engine::apply_line(p, torrent, "[#a1b2c3 0B/0B CN:0 SD:0 DL:0B]"),
            LineAnswer::immediate);
  EXPECT_EQ(p.stage, kEllipsisPeers);
  EXPECT_EQ(p.progress, 0);
  // Nor does it count as figures of this run: a resumed job keeps its own.
  EXPECT_FALSE(p.figures);

  // The magnet's metadata first...
  EXPECT_EQ(engine::apply_line(p, torrent, "[#a1 8KiB/16KiB(50%) CN:1 DL:8KiB]"),
            LineAnswer::update);
  EXPECT_EQ(p.stage, "Downloading");
  EXPECT_DOUBLE_EQ(p.progress, 50);
  // ...then the content: the percentage starts again instead of jumping.
  engine::apply_line(p, torrent, "[#a1 1MiB/100MiB(1%) CN:4 DL:1MiB ETA:99s]");
  EXPECT_DOUBLE_EQ(p.progress, 1);
  EXPECT_EQ(p.eta, 99);
  EXPECT_EQ(p.downloaded(), 1048576u);
  // A stalled read-out with data already in hand keeps "Downloading".
  engine::apply_line(p, torrent, "[#a1 2MiB/100MiB(2%) CN:0 DL:0B]");
  EXPECT_EQ(p.stage, "Downloading");
  // Every piece in: aria2c now only talks to its trackers, and the run ends.
  EXPECT_FALSE(p.complete);
  engine::apply_line(p, torrent, "[#a1 SEED(0.0) CN:0 SD:0]");
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(p.downloaded(), 2097152u);

  // Read-outs that are not whole are ignored and not kept as last lines.
  RunProgress q;
  EXPECT_EQ(engine::apply_line(q, torrent, "[#a1 1MiB/100MiB(1%) CN:4"), LineAnswer::none);
  EXPECT_TRUE(q.last_lines.empty());

  // A direct file never goes back to "Finding peers…".
  Job file;
  file.kind = "file";
  RunProgress f;
  f.parts = 1;
  f.expected_total = 1000;
  engine::apply_line(f, file, "[#b 0B/0B CN:1 DL:0B]");
  EXPECT_EQ(f.stage, "Downloading");
  engine::apply_line(f, file, "[#b 500B/1000B CN:1 DL:100B]");
  EXPECT_DOUBLE_EQ(f.progress, 50);
}

TEST(Aria2Args, DirectFile) {
  testsupport::Sandbox sb;
  fs::path cookies = sb.write("cookies.txt", "# Netscape HTTP Cookie File\n");
  files::RemoteFile f;
  f.url = "https://cdn.example/x.zip";
  f.referer = "https://page.example/";
  auto a = engine::aria2c_file_args(f, "/tmp/t", "x.zip", 8, 500, cookies.string()).value();
  std::vector<std::string> expected = {
      "--no-conf",
      "--no-netrc=true",
      "--dir=/tmp/t",
      "--out=x.zip",
      "--max-connection-per-server=8",
      "--split=8",
      "--min-split-size=1M",
      "--continue=true",
      "--auto-save-interval=1",
      "--file-allocation=none",
      "--auto-file-renaming=false",
      "--allow-overwrite=true",
      "--max-tries=5",
      "--retry-wait=3",
      "--console-log-level=warn",
      "--summary-interval=0",
      "--user-agent=ZORV-Video-Downloader/1.0.18 (Windows; file download)",
      "--referer=https://page.example/",
      "--max-overall-download-limit=500K",
      "--load-cookies=" + cookies.string(),
      "--",
      "https://cdn.example/x.zip"};
  EXPECT_EQ(a, expected);

  // A referer that is no web link, a cookie file that is gone and no limit:
  // none of the three options.
  f.referer = "ftp://page.example/";
  a = engine::aria2c_file_args(f, "/tmp/t", "x.zip", 1, 0, sb.path("gone.txt").string()).value();
  expected = {"--no-conf",
              "--no-netrc=true",
              "--dir=/tmp/t",
              "--out=x.zip",
              "--max-connection-per-server=1",
              "--split=1",
              "--min-split-size=1M",
              "--continue=true",
              "--auto-save-interval=1",
              "--file-allocation=none",
              "--auto-file-renaming=false",
              "--allow-overwrite=true",
              "--max-tries=5",
              "--retry-wait=3",
              "--console-log-level=warn",
              "--summary-interval=0",
              "--user-agent=ZORV-Video-Downloader/1.0.18 (Windows; file download)",
              "--",
              "https://cdn.example/x.zip"};
  EXPECT_EQ(a, expected);
}

TEST(Aria2Args, Torrent) {
  engine::TorrentOptions limited;
  limited.speed_limit_kb = 500;
  auto built = engine::aria2c_torrent_args("magnet:?xt=urn:btih:abc", "/tmp/t",
                                           "udp://a:1/announce,udp://b:2/announce", limited)
                   .value();
  EXPECT_TRUE(built.input.empty());
  auto a = built.args;
  std::vector<std::string> expected = {"--no-conf",
                                       "--no-netrc=true",
                                       "--dir=/tmp/t",
                                       "--seed-time=0",
                                       "--follow-torrent=mem",
                                       "--bt-save-metadata=false",
                                       "--enable-dht=true",
                                       "--bt-enable-lpd=true",
                                       "--enable-peer-exchange=true",
                                       "--bt-max-peers=120",
                                       "--bt-tracker=udp://a:1/announce,udp://b:2/announce",
                                       "--continue=true",
                                       "--auto-save-interval=1",
                                       "--file-allocation=none",
                                       "--max-connection-per-server=16",
                                       "--split=16",
                                       "--console-log-level=warn",
                                       "--summary-interval=0",
                                       "--auto-file-renaming=false",
                                       "--allow-overwrite=true",
                                       "--max-overall-download-limit=500K",
                                       "--",
                                       "magnet:?xt=urn:btih:abc"};
  EXPECT_EQ(a, expected);

  // A magnet's metadata step finds peers as the download does, and writes
  // nothing but the metadata into its own folder.
  auto m = engine::aria2c_metadata_args("magnet:?xt=urn:btih:abc", "/tmp/t/.metadata",
                                        "udp://a:1/announce");
  std::vector<std::string> metadata = {"--no-conf",
                                       "--no-netrc=true",
                                       "--dir=/tmp/t/.metadata",
                                       "--bt-metadata-only=true",
                                       "--bt-save-metadata=true",
                                       "--enable-dht=true",
                                       "--bt-enable-lpd=true",
                                       "--enable-peer-exchange=true",
                                       "--bt-max-peers=120",
                                       "--bt-tracker=udp://a:1/announce",
                                       "--console-log-level=warn",
                                       "--summary-interval=0",
                                       "--",
                                       "magnet:?xt=urn:btih:abc"};
  EXPECT_EQ(m.value(), metadata);
  EXPECT_FALSE(engine::aria2c_metadata_args("magnet:?xt=urn:btih:abc", "/tmp/t\ndir=/x", "").ok());

  // The built-in list names six UDP trackers.
  std::string_view list = engine::kDefaultTrackers;
  EXPECT_EQ(std::count(list.begin(), list.end(), ','), 5);
  EXPECT_TRUE(list.starts_with("udp://"));
}

// What aria2c is told for a torrent's files, read from its metadata: only
// paths holding a name over 255 bytes as aria2c writes it, cut at a
// character boundary, and never two files on one path.
engine::TorrentFiles files_of(const std::string& name,
                              const std::vector<std::vector<std::string>>& below) {
  engine::TorrentFiles f;
  f.name = name;
  f.folder = true;
  for (const auto& path : below) {
    for (const auto& n : path)
      f.add_name(n);
    f.end_file();
  }
  return f;
}

std::vector<std::vector<std::string>> all_below(const engine::TorrentFiles& f) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < f.count(); ++i) {
    out.emplace_back();
    for (auto n : f.below(i))
      out.back().emplace_back(n);
  }
  return out;
}

TEST(TorrentNames, OnlyTooLongPathsAreRenamed) {
  auto single = engine::torrent_files("d8:announce3:url4:infod6:lengthi5e4:name5:a.mkvee");
  ASSERT_TRUE(single);
  EXPECT_EQ(single->name, "a.mkv");
  EXPECT_FALSE(single->folder);
  EXPECT_EQ(all_below(*single), (std::vector<std::vector<std::string>>{{}}));
  EXPECT_EQ(single->length(0), 5u);
  // name.utf-8 wins over name, as in aria2c, and so does path.utf-8.
  auto many = engine::torrent_files(
      "d4:infod5:filesld6:lengthi1e4:pathl1:s3:b.teed6:lengthi1e4:pathl3:c.te10:path.utf-8l3:"
      "u.teee4:name1:n10:name.utf-82:nuee");
  ASSERT_TRUE(many);
  EXPECT_EQ(many->name, "nu");
  EXPECT_TRUE(many->folder);
  EXPECT_EQ(all_below(*many), (std::vector<std::vector<std::string>>{{"s", "b.t"}, {"u.t"}}));
  EXPECT_EQ(many->length(1), 1u);
  for (const std::string& bad : std::vector<std::string>{
           "", "d4:info", "d4:infod4:name", "d4:infod4:name9:ab", "le",
           "d4:infod5:filesld4:pathleeee4:name1:nee", "d4:infod5:filesld4:pathli1eeee4:name1:nee",
           "d1:x" + std::string(100000, 'l') + "4:infod4:name1:nee"})
    EXPECT_FALSE(engine::torrent_files(bad)) << bad.substr(0, 40);

  using engine::TorrentRenames;
  EXPECT_TRUE(engine::shortened_torrent_paths(files_of("pack", {{"a.mkv"}, {"b"}}))->empty());
  const std::string long_file = std::string(300, 'x') + ".mkv";
  const std::string cut_file = std::string(251, 'x') + ".mkv";
  auto renamed = engine::shortened_torrent_paths(
      files_of("pack", {{"a.mkv"}, {"sub", long_file}, {"..", long_file}}));
  EXPECT_EQ(*renamed, (TorrentRenames{{2, "pack/sub/" + cut_file}}));
  engine::TorrentFiles one;
  one.name = std::string(256, 'y');
  one.end_file();
  EXPECT_EQ(*engine::shortened_torrent_paths(one), (TorrentRenames{{1, std::string(255, 'y')}}));

  // Names that come out the same after the cut are numbered within the
  // limit, past a name the folder already holds; a long folder is cut once
  // for all its files. Names aria2c would write longer (control bytes as
  // %XX) or read back shorter (white space at a line's end) are cut too.
  const std::string x300 = std::string(300, 'x');
  const std::string ctrl = std::string(100, '\x01') + std::string(100, 'c') + ".bin";
  renamed = engine::shortened_torrent_paths(
      files_of(std::string(300, 'd'),
               {{x300 + "1.mkv"}, {x300 + "2.mkv"}, {cut_file}, {ctrl}, {"sub", "tail "}}));
  const std::string d = std::string(255, 'd') + "/";
  EXPECT_EQ(*renamed,
            (TorrentRenames{{1, d + std::string(247, 'x') + " (1).mkv"},
                            {2, d + std::string(247, 'x') + " (2).mkv"},
                            {3, d + cut_file},
                            {4, d + std::string(100, '_') + std::string(100, 'c') + ".bin"},
                            {5, d + "sub/tail"}}));
  EXPECT_EQ(engine::written_name_bytes(ctrl), 404u);

  // aria2c saves an --index-out path byte for byte but every other file
  // under its names as written: a kept name goes over as written, so that
  // a renamed file stays beside the others of its folder, and two names
  // written alike are one folder, where the cut names must differ. A cut
  // name holding a byte aria2c would escape is counted as saved.
  const std::string del = std::string(250, 'y') + "\x7f" + std::string(50, 'y');
  renamed = engine::shortened_torrent_paths(
      files_of("pack", {{"a\x01", x300}, {"a%01", x300 + "b"}, {"a\x01", "short"}, {"\xff", del}}));
  EXPECT_EQ(
      *renamed,
      (TorrentRenames{{1, "pack/a%01/" + std::string(255, 'x')},
                      {2, "pack/a%01/" + std::string(251, 'x') + " (1)"},
                      {4, "pack/%FF/" + std::string(250, 'y') + "\x7f" + std::string(4, 'y')}}));
  EXPECT_EQ(engine::written_name_bytes("\xff"
                                       "a"),
            4u);

  // aria2c trims the value in its input file: a torrent name that starts
  // with a space is cut, and then every file goes under the cut name, so
  // that none is left in a folder apart.
  renamed = engine::shortened_torrent_paths(files_of(" pack", {{"a.mkv"}, {x300}}));
  EXPECT_EQ(*renamed, (TorrentRenames{{1, "pack/a.mkv"}, {2, "pack/" + std::string(255, 'x')}}));

  // With renames, the source and every --index-out go into aria2c's input
  // file; the command line stays the same length however many there are.
  engine::TorrentOptions options;
  options.renames = {{2, "pack/b"}, {4, "c\nd"}};
  options.input_file = "/tmp/t/.metadata/input.txt";
  options.check_integrity = true;
  auto built = engine::aria2c_torrent_args("fetched.torrent", "/tmp/t", "", options).value();
  EXPECT_EQ(built.input, "fetched.torrent\n index-out=2=pack/b\n");
  EXPECT_EQ(built.args.back(), "--input-file=/tmp/t/.metadata/input.txt");
  EXPECT_EQ(std::count(built.args.begin(), built.args.end(), "--check-integrity=true"), 1);
  for (const auto& arg : built.args)
    EXPECT_FALSE(arg.starts_with("--index-out") || arg == "--") << arg;
}

// A torrent's name is shared by every file in it: a 1 MB name and 20,000
// files (1.3 MB of metadata) once took 20 GB; now what is read and what is
// handed on stay within a small multiple of the metadata. aria2c itself
// would build all those paths whole, so past a bound the torrent is
// refused before it runs.
std::string name_times_files(std::size_t name_bytes, int files) {
  std::string meta = "d4:infod5:filesl";
  for (int i = 0; i < files; ++i)
    meta += "d6:lengthi1e4:pathl6:f" + std::to_string(100'000 + i).substr(1) + "ee";
  return meta + "e4:name" + std::to_string(name_bytes) + ":" + std::string(name_bytes, 'n') +
         "12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "ee";
}

TEST(TorrentNames, ALongNameSharedByManyFilesCostsItsSizeOnce) {
  std::string meta = name_times_files(1'000'000, 20'000);
  auto files = engine::torrent_files(meta);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->count(), 20'000u);
  EXPECT_LT(files->footprint(), 4 * meta.size());
  auto refused = engine::shortened_torrent_paths(*files);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This torrent's file names are too long to open.");

  meta = name_times_files(10'000, 5'000);
  files = engine::torrent_files(meta);
  ASSERT_TRUE(files);
  auto renames = engine::shortened_torrent_paths(*files);
  ASSERT_TRUE(renames);
  ASSERT_EQ(renames->size(), 5'000u);
  std::size_t bytes = 0;
  for (const auto& [index, path] : *renames)
    bytes += path.size();
  EXPECT_EQ(renames->back().second, std::string(255, 'n') + "/f04999");
  EXPECT_LT(bytes, 16 * meta.size());

  // Short names cost the renames their tree, not their bytes: a path of
  // 300,000 one-byte folders (900 KB of metadata) is refused, while a
  // real torrent's depth is far within the bound.
  for (int depth : {300'000, 1'000}) {
    meta = "d4:infod5:filesld6:lengthi1e4:pathl";
    for (int i = 0; i < depth; ++i)
      meta += "1:a";
    meta += "300:" + std::string(300, 'x') +
            "eee4:name1:n12:piece lengthi16384e6:pieces20:" + std::string(20, 'h') + "ee";
    files = engine::torrent_files(meta);
    ASSERT_TRUE(files);
    renames = engine::shortened_torrent_paths(*files);
    EXPECT_EQ(bool(renames), depth == 1'000) << depth;
  }
}

// aria2c reads its arguments as "name=value" lines: a hostile value may
// never add an option, and the list holds exactly the options built.
TEST(Aria2Args, HostileValues) {
  auto names = [](const std::vector<std::string>& a) {
    std::vector<std::string> out;
    for (const auto& x : a) {
      if (x == "--") break;
      out.push_back(x.substr(0, x.find('=')));
    }
    return out;
  };
  files::RemoteFile f;
  f.url = "https://cdn.example/x.zip";
  const std::string nul("a\0b", 3);
  const std::string long_name(300, 'x');
  const std::vector<std::string> file_options = {"--no-conf",
                                                 "--no-netrc",
                                                 "--dir",
                                                 "--out",
                                                 "--max-connection-per-server",
                                                 "--split",
                                                 "--min-split-size",
                                                 "--continue",
                                                 "--auto-save-interval",
                                                 "--file-allocation",
                                                 "--auto-file-renaming",
                                                 "--allow-overwrite",
                                                 "--max-tries",
                                                 "--retry-wait",
                                                 "--console-log-level",
                                                 "--summary-interval",
                                                 "--user-agent"};

  // A referer: only its parsed address goes, or nothing.
  struct Referer {
    std::string text;
    std::string want;  // "" for none
  } referers[] = {
      {"https://a.example/page\ndir=/tmp/x\nout=evil",
       "--referer=https://a.example/pagedir=/tmp/xout=evil"},
      {"https://a.example/p\r\nout=evil", "--referer=https://a.example/pout=evil"},
      {"https://a.example/" + nul, "--referer=https://a.example/a%00b"},
      {"-https://a.example/", ""},
      {"$HOME", ""},
      {"~", ""},
      {"%(title)s", ""},
      {"https://a.example/../../etc/x", "--referer=https://a.example/etc/x"},
  };
  for (const auto& r : referers) {
    f.referer = r.text;
    auto a = engine::aria2c_file_args(f, "/tmp/t", "x.zip", 1, 0, "").value();
    auto want = file_options;
    if (!r.want.empty()) want.push_back("--referer");
    EXPECT_EQ(names(a), want) << r.text;
    if (!r.want.empty()) {
      EXPECT_NE(std::find(a.begin(), a.end(), r.want), a.end()) << r.text;
    }
    EXPECT_EQ(a.back(), "https://cdn.example/x.zip");
    EXPECT_EQ(a.at(a.size() - 2), "--");
  }
  f.referer.clear();

  // The folder and the file name are refused, not dropped: without them
  // aria2c would write somewhere else.
  for (const std::string& dir :
       {std::string("/tmp/t\ndir=/etc"), std::string("/tmp/t\rx"), "/tmp/t" + nul}) {
    auto a = engine::aria2c_file_args(f, dir, "x.zip", 1, 0, "");
    ASSERT_FALSE(a.ok()) << dir;
    EXPECT_EQ(a.error(), "The download was not started: its folder holds a line break.");
    EXPECT_FALSE(engine::aria2c_torrent_args("magnet:?xt=urn:btih:abc", dir, "").ok());
  }
  for (const std::string& name :
       {std::string("x\ndir=/etc"), "x" + nul, std::string("../x"), std::string(".."),
        std::string("a/b"), std::string(""), long_name}) {
    EXPECT_FALSE(engine::aria2c_file_args(f, "/tmp/t", name, 1, 0, "").ok()) << name;
  }
  // Names that only look like something else are a name, taken literally.
  for (const std::string& name :
       {std::string("-x.zip"), std::string("$HOME.zip"), std::string("~x.zip"),
        std::string("%(title)s.zip"), std::string(255, 'y')}) {
    auto a = engine::aria2c_file_args(f, "/tmp/t", name, 1, 0, "").value();
    EXPECT_EQ(names(a), file_options) << name;
    EXPECT_EQ(a.at(3), "--out=" + name);
  }
  // A cookie file path with a line break is left out.
  testsupport::Sandbox sb;
  fs::path odd = sb.write("c\nout=evil", "# Netscape HTTP Cookie File\n");
  auto a = engine::aria2c_file_args(f, "/tmp/t", "x.zip", 1, 0, odd.string()).value();
  EXPECT_EQ(names(a), file_options);

  // An address with a raw line break is refused; a parsed one cannot hold one.
  f.url = "https://cdn.example/x\ndir=/etc";
  a = engine::aria2c_file_args(f, "/tmp/t", "x.zip", 1, 0, "").value();
  EXPECT_EQ(a.back(), "https://cdn.example/xdir=/etc");
  f.url = "-x\ndir=/etc";
  EXPECT_FALSE(engine::aria2c_file_args(f, "/tmp/t", "x.zip", 1, 0, "").ok());
  // A torrent's tracker list with a line break is dropped; a magnet link or
  // torrent address is passed parsed, after "--".
  a = engine::aria2c_torrent_args("magnet:?xt=urn:btih:abc&dn=a b\ndir=/etc", "/tmp/t",
                                  "udp://a:1\ndir=/etc")
          .value()
          .args;
  for (const auto& arg : a)
    EXPECT_EQ(arg.find_first_of("\r\n"), std::string::npos) << arg;
  EXPECT_EQ(std::count_if(a.begin(), a.end(),
                          [](const std::string& x) { return x.starts_with("--bt-tracker"); }),
            0);
  EXPECT_EQ(a.at(a.size() - 2), "--");
  EXPECT_EQ(a.back(), "magnet:?xt=urn:btih:abc&dn=a%20bdir=/etc");
}

TEST(Aria2Args, Builder) {
  engine::Aria2Args b;
  EXPECT_TRUE(b.add("split", "4"));
  EXPECT_FALSE(b.add("referer", "https://a/\nout=x"));
  EXPECT_FALSE(b.add("referer", std::string("a\0b", 3)));
  EXPECT_FALSE(b.add("referer", "a\rb"));
  EXPECT_FALSE(b.add("-dir", "x"));
  EXPECT_FALSE(b.add("dir=x", "y"));
  EXPECT_FALSE(b.add("", "y"));
  EXPECT_TRUE(b.add("header", "X-A: it's $HOME"));
  EXPECT_EQ(b.list().value(), (std::vector<std::string>{"--no-conf", "--no-netrc=true", "--split=4",
                                                        "--header=X-A: it's $HOME"}));
  // The one line yt-dlp splits like a shell.
  EXPECT_EQ(b.line().value(), "--no-conf --no-netrc=true --split=4 '--header=X-A: it'\\''s $HOME'");
  b.require("dir", "a\nb");
  EXPECT_FALSE(b.list().ok());
  EXPECT_FALSE(b.line().ok());
}

TEST(Aria2Args, Connections) {
  files::RemoteFile resumable;
  resumable.resumable = true;
  files::RemoteFile plain;
  engine::Settings s;
  Job job;
  struct Case {
    bool turbo;
    std::uint32_t connections;
    bool no_turbo;
    const files::RemoteFile& file;
    std::uint32_t want;
  } cases[] = {
      {true, 8, false, resumable, 8},  {true, 32, false, resumable, 16},
      {true, 1, false, resumable, 2},  {true, 0, false, resumable, 2},
      {false, 8, false, resumable, 1}, {true, 8, true, resumable, 1},
      {true, 8, false, plain, 1},
  };
  for (const auto& c : cases) {
    s.turbo = c.turbo;
    s.connections = c.connections;
    job.noTurbo = c.no_turbo;
    EXPECT_EQ(engine::file_connections(s, job, c.file), c.want)
        << c.turbo << " " << c.connections << " " << c.no_turbo;
  }
}

TEST(Aria2Output, DirectFileNeedsItsControlFileGone) {
  testsupport::Sandbox sb;
  EXPECT_FALSE(engine::file_output(sb.path("x.bin")));
  sb.write("x.bin", "data");
  sb.write("x.bin.aria2", "control");
  EXPECT_FALSE(engine::file_output(sb.path("x.bin")));
  fs::remove(sb.path("x.bin.aria2"));
  EXPECT_EQ(engine::file_output(sb.path("x.bin")), sb.path("x.bin"));
}

// ---- Real aria2c runs through the download run ----

// Debian's aria2c behind a wrapper in the tools folder that records each
// run's arguments (one per line, then "=====") and switches DHT, local peer
// discovery and peer exchange off, so a test torrent talks to nobody but its
// loopback web seed.
fs::path install_aria2c_wrapper(const fs::path& bin) {
  fs::create_directories(bin);
  fs::path p = bin / "aria2c";
  std::ofstream(p) << R"(#!/bin/sh
log="$(dirname "$0")/aria2c.argv"
for a do printf '%s\n' "$a"; done >> "$log"
echo ===== >> "$log"
echo $$ >> "$(dirname "$0")/aria2c.pids"
for a do
  shift
  case "$a" in
    --enable-dht=true) a=--enable-dht=false ;;
    --bt-enable-lpd=true) a=--bt-enable-lpd=false ;;
    --enable-peer-exchange=true) a=--enable-peer-exchange=false ;;
  esac
  set -- "$@" "$a"
done
exec /usr/bin/aria2c "$@"
)";
  ::chmod(p.c_str(), 0755);
  return p;
}

std::vector<std::vector<std::string>> wrapper_runs(const fs::path& bin) {
  std::vector<std::vector<std::string>> runs(1);
  std::ifstream in(bin / "aria2c.argv");
  for (std::string line; std::getline(in, line);) {
    if (line == "=====")
      runs.emplace_back();
    else
      runs.back().push_back(line);
  }
  runs.pop_back();
  return runs;
}

bool has_arg(const std::vector<std::string>& run, const std::string& arg) {
  return std::find(run.begin(), run.end(), arg) != run.end();
}

// The process ids of the wrapper's runs (each execs aria2c, keeping its id).
std::vector<pid_t> wrapper_pids(const fs::path& bin) {
  std::vector<pid_t> out;
  std::ifstream in(bin / "aria2c.pids");
  for (pid_t pid = 0; in >> pid;)
    out.push_back(pid);
  return out;
}

// Reaped or never there: the engine reaps every tool it started.
bool process_gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

bool runs_aria2c(pid_t pid) {
  return testsupport::read_all("/proc/" + std::to_string(pid) + "/comm") == "aria2c\n";
}

// A resumable file of generated bytes.
void route_generated(FixtureServer& server, const std::string& path, std::uint64_t size,
                     const std::string& type) {
  testsupport::Route r;
  r.stream_size = size;
  r.ranges = true;
  r.content_type = type;
  server.route(path, r);
}

class Aria2Run : public ::testing::Test {
 protected:
  void SetUp() override { install_aria2c_wrapper(bin); }

  void TearDown() override {
    if (!engine_) return;
    // Worker threads save and schedule after the job's last change.
    EXPECT_TRUE(testsupport::wait_for([&] {
      return engine::StateAccess::with_state(*engine_,
                                             [](engine::State& s) { return s.running.empty(); });
    }));
    engine_->shutdown();
  }

  engine::Engine& make(engine::Settings s) {
    s.downloadDir = sb.path("dl").string();
    engine_ = engine::Engine::create(shell, bin, data, s, data / "settings.json");
    engine_->set_runner(engine::run_job);
    return *engine_;
  }

  std::string add(const std::string& kind, const std::string& url, std::string file_name = "") {
    engine::NewJob n;
    n.url = url;
    n.kind = kind;
    n.quality = "best";
    n.format = "";
    if (!file_name.empty()) n.fileName = file_name;
    auto ids = engine_->add({n});
    EXPECT_TRUE(ids.ok()) << ids.error();
    return ids.ok() ? ids->at(0) : std::string();
  }

  Job wait_end(const std::string& id, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    EXPECT_TRUE(testsupport::wait_for(
        [&] {
          auto j = engine_->job(id);
          return j && (j->status == Status::done || j->status == Status::error);
        },
        deadline));
    return engine_->job(id).value();
  }

  // Until no run is left.
  bool wait_idle(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return testsupport::wait_for(
        [&] {
          return engine::StateAccess::with_state(
              *engine_, [](engine::State& st) { return st.running.empty(); });
        },
        deadline);
  }

  // Pauses `id` once it holds `bytes`, and waits for its run to end.
  bool pause_at(const std::string& id, std::uint64_t bytes,
                std::chrono::seconds deadline = std::chrono::seconds(60)) {
    if (!testsupport::wait_for([&] { return engine_->job(id)->downloaded >= bytes; }, deadline))
      return false;
    engine_->pause(id);
    return wait_idle() && engine_->job(id)->status == Status::paused;
  }

  void stop(const std::string& id, std::uint8_t how) {
    if (how == engine::kStopPause) engine_->pause(id);
    if (how == engine::kStopCancel) engine_->cancel(id);
    if (how == engine::kStopRemove) engine_->remove(id, false);
  }

  std::vector<json::Value> job_events() const {
    std::vector<json::Value> out;
    for (const auto& e : shell->events_named("job"))
      out.push_back(json::parse(e.payload).value());
    return out;
  }

  testsupport::Sandbox sb{true};
  std::shared_ptr<shell::RecordingShell> shell = std::make_shared<shell::RecordingShell>();
  fs::path data = sb.path("data");
  fs::path bin = data / "bin";
  std::shared_ptr<engine::Engine> engine_;
};

TEST_F(Aria2Run, ResumableServerWithEightConnections) {
  FixtureServer server;
  route_generated(server, "/big.bin", 6 * 1024 * 1024, "application/octet-stream");

  engine::Settings s;
  s.turbo = true;
  s.connections = 8;
  make(s);
  std::string id = add("file", server.url("/big.bin"));
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;

  auto runs = wrapper_runs(bin);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(has_arg(runs[0], "--max-connection-per-server=8"));
  EXPECT_TRUE(has_arg(runs[0], "--split=8"));
  EXPECT_EQ(runs[0].back(), server.url("/big.bin"));
  // Sorted as a compressed file into its category, byte for byte.
  EXPECT_EQ(j.file, sb.path("dl/Compressed/big.bin").string());
  EXPECT_EQ(testsupport::read_all(j.file), FixtureServer::generated(0, 6 * 1024 * 1024));
  EXPECT_EQ(j.total, 6u * 1024 * 1024);
  EXPECT_FALSE(fs::exists(sb.path("dl/.zorv-temp")));
  // Several connections really fetched ranges.
  EXPECT_GT(server.count("/big.bin"), 2u);
}

// A referer with line breaks (from a deep link's page, the bridge or the
// page) once became options of their own: aria2c wrote a server-chosen file
// into the autostart folder. And the user's own aria2.conf (enable-rpc=true
// kept aria2c running for ever, dir= moved every download) never applies.
TEST_F(Aria2Run, InjectedRefererAndUserConfigChangeNothing) {
  FixtureServer server;
  route_generated(server, "/a.zip", 300 * 1024, "application/zip");
  const fs::path autostart = sb.path("home/.config/autostart");
  const fs::path elsewhere = sb.path("conf-dir");
  sb.write("home/.config/aria2/aria2.conf",
           "enable-rpc=true\nrpc-listen-port=1\ndir=" + elsewhere.string() +
               "\non-download-complete=/bin/false\n");
  sb.write("home/.aria2/aria2.conf", "enable-rpc=true\ndir=" + elsewhere.string() + "\n");

  engine::Settings s;
  s.turbo = false;
  make(s);
  engine::NewJob n;
  n.url = server.url("/a.zip");
  n.kind = "file";
  n.quality = "best";
  n.referer = "https://a.example/page\ndir=" + autostart.string() + "\nout=evil.desktop\r\n";
  auto ids = engine_->add({n});
  ASSERT_TRUE(ids.ok()) << ids.error();
  Job j = wait_end(ids->at(0), std::chrono::seconds(30));
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(j.file, sb.path("dl/Compressed/a.zip").string());
  EXPECT_EQ(testsupport::read_all(j.file), FixtureServer::generated(0, 300 * 1024));
  EXPECT_FALSE(fs::exists(autostart));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(j.referer.find_first_of("\r\n"), std::string::npos) << j.referer;

  auto runs = wrapper_runs(bin);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].front(), "--no-conf");
  // One argument a line: a line break in a value would show as a line of
  // its own.
  for (const auto& arg : runs[0]) {
    EXPECT_FALSE(arg.starts_with("dir=") || arg.starts_with("out=")) << arg;
  }
  EXPECT_TRUE(has_arg(
      runs[0], "--referer=https://a.example/pagedir=" + autostart.string() + "out=evil.desktop"));
}

// aria2c reads ~/.netrc by default and would send the user's password as
// Basic auth, in clear over http, to any host listed there that a web page
// links to; yt-dlp and the program's own lookup send none.
TEST_F(Aria2Run, TheUsersNetrcIsNeverSent) {
  FixtureServer server;
  route_generated(server, "/n.zip", 64 * 1024, "application/zip");
  const fs::path netrc = sb.write("home/.netrc",
                                  "machine 127.0.0.1 login alice password s3cret\n"
                                  "default login bob password other\n");
  fs::permissions(netrc, fs::perms::owner_read | fs::perms::owner_write);

  make(engine::Settings{});
  Job j = wait_end(add("file", server.url("/n.zip")), std::chrono::seconds(30));
  ASSERT_EQ(j.status, Status::done) << j.error;
  const auto requests = server.requests_for("/n.zip");
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests)
    EXPECT_FALSE(r.has_header("Authorization")) << r.header("Authorization");
}

// A server name of 180 CJK characters (540 bytes) once failed with "File
// name too long": it is cut to 255 bytes, keeping the extension.
TEST_F(Aria2Run, LongNonLatinNameIsShortened) {
  FixtureServer server;
  std::string encoded, plain;
  for (int i = 0; i < 180; ++i) {
    encoded += "%E6%97%A5";
    plain += "\xE6\x97\xA5";
  }
  testsupport::Route r;
  r.stream_size = 1000;
  r.ranges = true;
  r.content_type = "application/zip";
  r.headers.emplace_back("Content-Disposition", "attachment; filename*=UTF-8''" + encoded + ".zip");
  server.route("/long", r);
  engine::Settings s;
  s.turbo = false;
  make(s);
  std::string id = add("file", server.url("/long"));
  Job j = wait_end(id, std::chrono::seconds(30));
  ASSERT_EQ(j.status, Status::done) << j.error;
  const std::string name = fs::path(j.file).filename().string();
  EXPECT_EQ(name, plain.substr(0, 83 * 3) + ".zip");
  EXPECT_EQ(testsupport::read_all(j.file), FixtureServer::generated(0, 1000));

  // The same name again: the free name that follows still fits, its stem
  // cut further to leave room for the number.
  Job again = wait_end(add("file", server.url("/long")), std::chrono::seconds(30));
  ASSERT_EQ(again.status, Status::done) << again.error;
  EXPECT_EQ(fs::path(again.file).filename().string(), plain.substr(0, 82 * 3) + " (1).zip");
  EXPECT_EQ(testsupport::read_all(again.file), FixtureServer::generated(0, 1000));
}

TEST_F(Aria2Run, LaterRangesRefusedRetryWithOneConnection) {
  const std::size_t size = 4 * 1024 * 1024;
  const std::string body = FixtureServer::generated(0, size);
  FixtureServer server;
  testsupport::Route r;
  // Ranges from the start are served (so the probe sees a resumable file);
  // a later range is forbidden. Like servers that police parallel
  // downloads, a refusal also cuts what is still streaming and bars further
  // ranges until the client starts over (its next probe).
  auto refusals = std::make_shared<std::atomic<int>>(0);
  r.handler = [&body, size, refusals](const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    std::uint64_t first = 0, last = size - 1;
    if (!range.empty()) {
      if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) < 1) first = 1;
      last = std::min<std::uint64_t>(last, size - 1);
      if (range == "bytes=0-0") *refusals = 0;
      if (first != 0 || *refusals > 0) {
        ++*refusals;
        res.status = 403;
        res.set_content("Forbidden", "text/plain");
        return;
      }
      res.status = 206;
      res.set_header("Content-Range",
                     "bytes 0-" + std::to_string(last) + "/" + std::to_string(size));
    }
    const int seen = *refusals;
    res.set_header("Accept-Ranges", "bytes");
    const std::uint64_t n = last + 1;
    res.set_content_provider(
        n, "application/octet-stream",
        [&body, n, refusals, seen](size_t off, size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          if (*refusals != seen) return false;
          size_t k = std::min<size_t>(64 * 1024, n - off);
          return sink.write(body.data() + off, k);
        });
  };
  server.route("/split.bin", r);

  engine::Settings s;
  s.turbo = true;
  s.connections = 8;
  make(s);
  std::string id = add("file", server.url("/split.bin"), "  ");
  Job j = wait_end(id, std::chrono::seconds(120));
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_TRUE(j.noTurbo);

  auto runs = wrapper_runs(bin);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(has_arg(runs[0], "--split=8"));
  EXPECT_TRUE(has_arg(runs[1], "--split=1"));
  EXPECT_TRUE(has_arg(runs[1], "--max-connection-per-server=1"));
  EXPECT_EQ(testsupport::read_all(j.file), body);
  // A blank file name counts as none: the resolved name is used.
  EXPECT_EQ(fs::path(j.file).filename(), "split.bin");

  bool retried = false;
  for (const auto& e : job_events())
    if (e["stage"] == "Retrying with a single connection\u2026") retried = true;
  EXPECT_TRUE(retried);
}

TEST_F(Aria2Run, ServerWithoutRangesUsesOneConnectionAndNoRetry) {
  FixtureServer server;
  testsupport::Route r;
  r.body = "plain body";
  r.content_type = "application/pdf";
  server.route("/doc.pdf", r);
  testsupport::Route page;
  page.body = "<html><body>hi</body></html>";
  page.content_type = "text/html; charset=utf-8";
  server.route("/page", page);

  engine::Settings s;
  s.turbo = true;
  s.connections = 8;
  make(s);
  std::string id = add("file", server.url("/doc.pdf"), "report.pdf");
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(j.file, sb.path("dl/Documents/report.pdf").string());
  EXPECT_EQ(testsupport::read_all(j.file), "plain body");
  auto runs = wrapper_runs(bin);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(has_arg(runs[0], "--split=1"));
  EXPECT_TRUE(has_arg(runs[0], "--out=report.pdf"));

  // A page, and a link the server refuses, fail before aria2c starts.
  std::string web = add("file", server.url("/page"));
  j = wait_end(web);
  EXPECT_EQ(j.status, Status::error);
  EXPECT_EQ(j.error, "This link opens a web page, not a file.");
  std::string missing = add("file", server.url("/missing.zip"));
  j = wait_end(missing);
  EXPECT_EQ(j.status, Status::error);
  EXPECT_NE(j.error.find("404"), std::string::npos) << j.error;
  EXPECT_EQ(wrapper_runs(bin).size(), 1u);
}

TEST_F(Aria2Run, SpeedLimitShowsLiveReadout) {
  FixtureServer server;
  route_generated(server, "/clip.mp4", 700 * 1024, "video/mp4");

  engine::Settings s;
  s.turbo = false;
  s.speedLimitKb = 200;
  make(s);
  std::string id = add("file", server.url("/clip.mp4"));
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(j.file, sb.path("dl/Videos/clip.mp4").string());
  EXPECT_TRUE(has_arg(wrapper_runs(bin).at(0), "--max-overall-download-limit=200K"));

  bool finding = false, live = false;
  for (const auto& e : job_events()) {
    if (e["stage"] == "Finding the file\u2026") finding = true;
    if (e["status"] == "running" && e["stage"] == "Downloading" && e["speed"].get<double>() > 0 &&
        e["downloaded"].get<std::uint64_t>() > 0 && e["total"] == 700u * 1024 &&
        e["progress"].get<double>() > 0 && e["progress"].get<double>() < 100)
      live = true;
  }
  EXPECT_TRUE(finding);
  EXPECT_TRUE(live);
}

// aria2c is killed on a pause; the resumed run must still ask only for what
// is missing, not fetch the file again from its first byte.
TEST_F(Aria2Run, PauseAndResumeContinueFromTheRangeReached) {
  const std::uint64_t size = 3 * 1024 * 1024;
  FixtureServer server;
  route_generated(server, "/big.bin", size, "application/octet-stream");
  engine::Settings s;
  s.turbo = false;
  s.speedLimitKb = 300;
  make(s);
  std::string id = add("file", server.url("/big.bin"));
  ASSERT_TRUE(pause_at(id, 900 * 1024));
  const std::uint64_t kept = engine_->job(id)->downloaded;
  const std::size_t before = server.requests_for("/big.bin").size();
  engine_->resume(id);
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(testsupport::read_all(j.file), FixtureServer::generated(0, size));

  // aria2c learns the size first, then asks for what is missing.
  std::uint64_t resumed_at = 0;
  for (auto start : server.range_starts("/big.bin", before))
    resumed_at = std::max(resumed_at, start.value_or(0));
  EXPECT_GT(resumed_at, kept / 2);
}

// A pause, cancel or remove while the link is still being looked up decides
// the outcome, also when the lookup then fails.
TEST_F(Aria2Run, AStopDuringTheLookupHoldsWhenItFails) {
  FixtureServer server;
  testsupport::Route slow_404;
  slow_404.handler = [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    res.status = 404;
    res.set_content("gone", "text/plain");
  };
  server.route("/late.zip", slow_404);
  make({});
  for (std::uint8_t how : {engine::kStopPause, engine::kStopCancel, engine::kStopRemove}) {
    std::string id = add("file", server.url("/late.zip"));
    ASSERT_TRUE(
        testsupport::wait_for([&] { return engine_->job(id)->stage == "Finding the file\u2026"; }));
    stop(id, how);
    ASSERT_TRUE(wait_idle());
    auto j = engine_->job(id);
    if (how == engine::kStopRemove) {
      EXPECT_FALSE(j);
      EXPECT_TRUE(shell->wait_for_event("job-removed", 1, 5000));
      continue;
    }
    const Status want = how == engine::kStopPause ? Status::paused : Status::canceled;
    ASSERT_TRUE(testsupport::wait_for([&] { return engine_->job(id)->status == want; }));
    EXPECT_EQ(engine_->job(id)->error, "");
  }
  EXPECT_TRUE(wrapper_runs(bin).empty());
}

// Against a server that never answers the lookup, a stop acts at once
// instead of waiting for the request's own time limit.
TEST_F(Aria2Run, AStopDuringTheLookupActsAtOnce) {
  FixtureServer server;
  std::atomic<bool> release{false};
  testsupport::Route silent;
  silent.handler = [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 3000 && !release; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.status = 404;
  };
  server.route("/silent.zip", silent);
  make({});
  for (std::uint8_t how : {engine::kStopPause, engine::kStopCancel, engine::kStopRemove}) {
    std::string id = add("file", server.url("/silent.zip"));
    ASSERT_TRUE(
        testsupport::wait_for([&] { return engine_->job(id)->stage == "Finding the file\u2026"; }));
    const auto t0 = std::chrono::steady_clock::now();
    stop(id, how);
    ASSERT_TRUE(wait_idle());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << int(how);
  }
  release = true;
}

int run_quiet(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

std::string repeated(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += unit;
  return out;
}

// Names of 180 CJK or Cyrillic characters are 540 and 360 bytes, more than
// the file system takes: the torrent still downloads, under cut names.
const std::string kLongFolder = repeated("\u65e5", 180);
const std::string kLongFile = repeated("\u0436", 180) + ".mkv";
const std::string kCutFolder = repeated("\u65e5", 85);          // 255 bytes
const std::string kCutFile = repeated("\u0436", 125) + ".mkv";  // 254 bytes

class TorrentRun : public Aria2Run {
 protected:
  void SetUp() override {
    if (!testsupport::enter_private_network()) GTEST_SKIP() << "no network namespace available";
    Aria2Run::SetUp();
    engine::set_torrent_trackers("");
  }
  void TearDown() override {
    Aria2Run::TearDown();
    engine::set_torrent_trackers(std::string(engine::kDefaultTrackers));
  }

  // A torrent of `src` (a file or a folder) with `web_seed` as its web seed.
  static bool mktorrent(const std::string& web_seed, const fs::path& src, const fs::path& out,
                        const std::string& options = "") {
    return run_quiet("mktorrent " + options + " -w " + web_seed + " -o " + out.string() + " " +
                     src.string()) == 0;
  }

  // seed/pack holding a.mkv (`a`) and sub/b.txt (kNotes), and its torrent,
  // whose web seed is the server's root.
  fs::path seed_pack(const FixtureServer& server, const std::string& a) {
    sb.write("seed/pack/a.mkv", a);
    sb.write("seed/pack/sub/b.txt", kNotes);
    fs::path torrent = sb.path("pack.torrent");
    EXPECT_TRUE(mktorrent(server.url("/"), sb.path("seed/pack"), torrent));
    return torrent;
  }
  static constexpr const char* kNotes = "notes";

  // seed/movie.mkv holding `movie`, and its torrent, whose web seed is the
  // server's /movie.mkv.
  fs::path seed_movie(const FixtureServer& server, const std::string& movie,
                      const std::string& options = "") {
    fs::path src = sb.write("seed/movie.mkv", movie);
    fs::path torrent = sb.path("movie.torrent");
    EXPECT_TRUE(mktorrent(server.url("/movie.mkv"), src, torrent, options));
    return torrent;
  }

  void serve_file(FixtureServer& server, const std::string& path, const fs::path& file) {
    testsupport::Route r;
    r.body = testsupport::read_all(file);
    r.ranges = true;
    r.content_type = "application/octet-stream";
    server.route(path, r);
  }

  // seed_pack's torrent with the folder named kLongFolder and a.mkv
  // kLongFile. No file system here can hold such names, so they are written
  // into the metadata afterwards; the pieces do not depend on them.
  fs::path long_pack(const FixtureServer& server, const std::string& a) {
    std::string meta = testsupport::read_all(seed_pack(server, a));
    swap_in(meta,
            {{"4:name4:pack", "4:name" + std::to_string(kLongFolder.size()) + ":" + kLongFolder},
             {"l5:a.mkve", "l" + std::to_string(kLongFile.size()) + ":" + kLongFile + "e"}});
    return sb.write("long.torrent", meta);
  }

  // Replaces the first of each `from` in torrent metadata with its `to`:
  // names no file system here could hold are written in afterwards, as the
  // pieces do not depend on them.
  static void swap_in(std::string& meta,
                      const std::vector<std::pair<std::string, std::string>>& swaps) {
    for (const auto& [from, to] : swaps) {
      auto at = meta.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) meta.replace(at, from.size(), to);
    }
  }

  // Every figure the page was shown for `id` from event `from` on is at
  // least what it showed when the job was `paused`.
  void expect_no_figure_below(const std::string& id, const Job& paused, std::size_t from) {
    auto events = job_events();
    for (std::size_t i = from; i < events.size(); ++i) {
      if (events[i]["id"] != id) continue;
      EXPECT_GE(events[i]["downloaded"].get<double>(), static_cast<double>(paused.downloaded)) << i;
      EXPECT_GE(events[i]["progress"].get<double>(), paused.progress) << i;
    }
  }

  void expect_cut_pack(const Job& j, const std::string& a) {
    ASSERT_EQ(j.status, Status::done) << j.error;
    EXPECT_EQ(j.file, sb.path("dl/Torrents/" + kCutFolder).string());
    EXPECT_EQ(testsupport::read_all(sb.path("dl/Torrents/" + kCutFolder + "/" + kCutFile)), a);
    EXPECT_EQ(testsupport::read_all(sb.path("dl/Torrents/" + kCutFolder + "/sub/b.txt")), kNotes);
    EXPECT_FALSE(fs::exists(sb.path("dl/.zorv-temp")));
  }
};

TEST_F(TorrentRun, SingleVideoEndsInVideos) {
  FixtureServer server;
  std::string movie = FixtureServer::generated(7, 1'500'000);
  fs::path torrent = seed_movie(server, movie);
  serve_file(server, "/movie.mkv", sb.path("seed/movie.mkv"));
  serve_file(server, "/movie.torrent", torrent);

  make({});
  std::string id = add("torrent", server.url("/movie.torrent"));
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(j.file, sb.path("dl/Videos/movie.mkv").string());
  EXPECT_EQ(j.title, "movie.mkv");  // no longer the stand-in "Torrent"
  EXPECT_EQ(testsupport::read_all(j.file), movie);
  auto runs = wrapper_runs(bin);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(has_arg(runs[0], "--bt-tracker="));
  EXPECT_TRUE(has_arg(runs[0], "--enable-dht=true"));
  // aria2c reads the copy fetched for the names; nothing fetches it twice.
  EXPECT_EQ(runs[0].back(), "fetched.torrent");
  EXPECT_EQ(server.count("/movie.torrent"), 1u);
  EXPECT_FALSE(fs::exists(sb.path("dl/.zorv-temp")));

  bool peers = false;
  for (const auto& e : job_events())
    if (e["stage"] == kEllipsisPeers) peers = true;
  EXPECT_TRUE(peers);
}

TEST_F(TorrentRun, MultiFileEndsInTorrents) {
  FixtureServer server;
  std::string a = FixtureServer::generated(1, 300'000);
  std::string b = kNotes;
  fs::path torrent = seed_pack(server, a);
  serve_file(server, "/pack/a.mkv", sb.path("seed/pack/a.mkv"));
  serve_file(server, "/pack/sub/b.txt", sb.path("seed/pack/sub/b.txt"));
  serve_file(server, "/pack.torrent", torrent);

  make({});
  std::string id = add("torrent", server.url("/pack.torrent"));
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(j.file, sb.path("dl/Torrents/pack").string());
  EXPECT_EQ(j.title, "pack");
  EXPECT_EQ(testsupport::read_all(sb.path("dl/Torrents/pack/a.mkv")), a);
  EXPECT_EQ(testsupport::read_all(sb.path("dl/Torrents/pack/sub/b.txt")), b);
  EXPECT_EQ(j.total, a.size() + b.size());
}

}  // namespace

namespace {

TEST_F(TorrentRun, PauseAndResumeKeepThePiecesFetched) {
  FixtureServer server;
  std::string movie = FixtureServer::generated(3, 3 * 1024 * 1024);
  fs::path torrent = seed_movie(server, movie, "-l 16");
  serve_file(server, "/movie.mkv", sb.path("seed/movie.mkv"));
  serve_file(server, "/movie.torrent", torrent);
  engine::Settings s;
  s.speedLimitKb = 300;
  make(s);
  std::string id = add("torrent", server.url("/movie.torrent"));
  ASSERT_TRUE(pause_at(id, 900 * 1024));
  const Job paused = *engine_->job(id);
  const std::size_t before = server.requests_for("/movie.mkv").size();
  const std::size_t shown = job_events().size();
  engine_->resume(id);
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(testsupport::read_all(j.file), movie);
  // The resumed run starts from the copy of the torrent file it has, and
  // the page never sees less than it saw at the pause.
  EXPECT_EQ(server.requests_for("/movie.torrent").size(), 1u);
  expect_no_figure_below(id, paused, shown);
  // The web seed is asked only for pieces from past the first ones again.
  auto starts = server.range_starts("/movie.mkv", before);
  ASSERT_FALSE(starts.empty());
  std::uint64_t lowest = movie.size();
  for (auto start : starts)
    lowest = std::min(lowest, start.value_or(0));
  EXPECT_GT(lowest, 0u);
}

TEST_F(TorrentRun, LongNamesAreShortened) {
  FixtureServer server;
  std::string a = FixtureServer::generated(5, 200'000);
  fs::path torrent = long_pack(server, a);
  serve_file(server, "/" + kLongFolder + "/" + kLongFile, sb.path("seed/pack/a.mkv"));
  serve_file(server, "/" + kLongFolder + "/sub/b.txt", sb.path("seed/pack/sub/b.txt"));
  serve_file(server, "/long.torrent", torrent);

  make({});
  std::string id = add("torrent", server.url("/long.torrent"));
  expect_cut_pack(wait_end(id), a);
}

// aria2c writes a control byte of a name as "%XX": a 204-byte name with
// a hundred of them is 404 bytes on disk, too long to save, and is cut.
TEST_F(TorrentRun, ANameIsMeasuredAsAria2cWritesIt) {
  FixtureServer server;
  std::string a = FixtureServer::generated(15, 50'000);
  sb.write("seed/pack/a.bin", a);
  ASSERT_TRUE(mktorrent(server.url("/"), sb.path("seed/pack"), sb.path("pack.torrent")));
  std::string meta = testsupport::read_all(sb.path("pack.torrent"));
  const std::string name = std::string(100, '\x01') + std::string(100, 'c') + ".bin";
  swap_in(meta, {{"l5:a.bine", "l204:" + name + "e"}});
  serve_file(server, "/pack/" + name, sb.path("seed/pack/a.bin"));
  serve_file(server, "/pack.torrent", sb.write("meta.torrent", meta));

  make({});
  Job j = wait_end(add("torrent", server.url("/pack.torrent")));
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(testsupport::read_all(sb.path("dl/Torrents/pack/" + std::string(100, '_') +
                                          std::string(100, 'c') + ".bin")),
            a);
}

// Whether resident memory shows what the program holds: a sanitizer's
// allocator keeps freed memory (the address sanitizer's quarantine holds it
// back on purpose).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentFigures = false;
#else
constexpr bool kResidentFigures = true;
#endif

// The process's resident memory in KiB, from /proc.
long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// A 1.5 MB torrent whose 1 MB name is shared by 20,000 files: reading it
// costs the program about its size, and its paths, which aria2c would
// build whole (20 GB), refuse it with a job error before aria2c runs.
TEST_F(TorrentRun, NameTimesFilesIsRefusedInBoundedMemory) {
  FixtureServer server;
  serve_file(server, "/amplify.torrent",
             sb.write("amplify.torrent", name_times_files(1'000'000, 20'000)));
  make({});
  const long before = resident_kib();
  Job j = wait_end(add("torrent", server.url("/amplify.torrent")));
  EXPECT_EQ(j.status, Status::error);
  EXPECT_EQ(j.error, "This torrent's file names are too long to open.");
  EXPECT_TRUE(wrapper_runs(bin).empty());
  if (kResidentFigures) {
    EXPECT_LT(resident_kib() - before, 16 * 1024);
  }
}

// Two names that differ only past the cut: each file keeps its own bytes,
// the second under a numbered name, and the same torrent fetched again
// lands beside the first as a numbered folder.
TEST_F(TorrentRun, CutNamesThatMeetAreNumbered) {
  FixtureServer server;
  std::string a = FixtureServer::generated(11, 150'000), b = FixtureServer::generated(12, 90'000);
  sb.write("seed/pack/a.mkv", a);
  sb.write("seed/pack/b.mkv", b);
  ASSERT_TRUE(mktorrent(server.url("/"), sb.path("seed/pack"), sb.path("pack.torrent")));
  std::string meta = testsupport::read_all(sb.path("pack.torrent"));
  const std::string stem = repeated("\u0436", 180);
  swap_in(meta,
          {{"4:name4:pack", "4:name" + std::to_string(kLongFolder.size()) + ":" + kLongFolder},
           {"l5:a.mkve", "l" + std::to_string(stem.size() + 5) + ":" + stem + "a.mkve"},
           {"l5:b.mkve", "l" + std::to_string(stem.size() + 5) + ":" + stem + "b.mkve"}});
  sb.write("long.torrent", meta);
  serve_file(server, "/" + kLongFolder + "/" + stem + "a.mkv", sb.path("seed/pack/a.mkv"));
  serve_file(server, "/" + kLongFolder + "/" + stem + "b.mkv", sb.path("seed/pack/b.mkv"));
  serve_file(server, "/long.torrent", sb.path("long.torrent"));

  make({});
  for (const std::string& folder : {kCutFolder, repeated("\u65e5", 83) + " (1)"}) {
    Job j = wait_end(add("torrent", server.url("/long.torrent")));
    ASSERT_EQ(j.status, Status::done) << j.error;
    EXPECT_EQ(j.file, sb.path("dl/Torrents/" + folder).string());
    EXPECT_EQ(testsupport::read_all(sb.path("dl/Torrents/" + folder + "/" + kCutFile)), a);
    EXPECT_EQ(testsupport::read_all(
                  sb.path("dl/Torrents/" + folder + "/" + repeated("\u0436", 123) + " (1).mkv")),
              b);
    EXPECT_EQ(j.total, a.size() + b.size());
  }
}

// aria2c writes the control byte of "a\x01" as "%01", so it saves that
// file and "a%01" on one path and ends with status 0: the job is not done
// while a file of the torrent is not there whole.
TEST_F(TorrentRun, TwoFilesOnOnePathAreNotDone) {
  FixtureServer server;
  std::string a = FixtureServer::generated(13, 40'000), b = FixtureServer::generated(14, 60'000);
  sb.write("seed/pack/a1", a);
  sb.write("seed/pack/a2", b);
  ASSERT_TRUE(mktorrent(server.url("/"), sb.path("seed/pack"), sb.path("pack.torrent")));
  std::string meta = testsupport::read_all(sb.path("pack.torrent"));
  swap_in(meta, {{"l2:a1e", std::string("l2:a\x01") + "e"}, {"l2:a2e", "l4:a%01e"}});
  serve_file(server, "/pack/a\x01", sb.path("seed/pack/a1"));
  serve_file(server, "/pack/a%01", sb.path("seed/pack/a2"));
  serve_file(server, "/pack.torrent", sb.write("meta.torrent", meta));

  make({});
  Job j = wait_end(add("torrent", server.url("/pack.torrent")));
  EXPECT_EQ(j.status, Status::error);
  EXPECT_EQ(j.error, "The torrent finished but its file pack/a%01 was not saved whole.");
}

// One --index-out for each of 50,000 files would not fit on a command line:
// they go to aria2c in its input file, and the download starts.
TEST_F(TorrentRun, FiftyThousandRenamedFilesStart) {
  FixtureServer server;
  const int kFiles = 50'000;
  std::string meta = "d4:infod5:filesl";
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i);
    meta += "d6:lengthi1e4:pathl" + std::to_string(name.size()) + ":" + name + "ee";
  }
  // Hashes that no content matches: aria2c starts and looks for peers.
  const int pieces = kFiles / 16384 + 1;
  meta += "e4:name" + std::to_string(kLongFolder.size()) + ":" + kLongFolder +
          "12:piece lengthi16384e6:pieces" + std::to_string(20 * pieces) + ":" +
          std::string(20 * pieces, 'h') + "ee";
  serve_file(server, "/many.torrent", sb.write("many.torrent", meta));

  make({});
  const long before = resident_kib();
  std::string id = add("torrent", server.url("/many.torrent"));
  ASSERT_TRUE(testsupport::wait_for(
      [&] {
        auto pids = wrapper_pids(bin);
        return !pids.empty() && runs_aria2c(pids.back()) &&
               engine_->job(id)->stage == kEllipsisPeers;
      },
      std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long running = resident_kib();
  auto j = engine_->job(id);
  EXPECT_EQ(j->status, Status::running) << j->error;
  EXPECT_TRUE(runs_aria2c(wrapper_pids(bin).back()));
  auto runs = wrapper_runs(bin);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_LT(runs[0].size(), 40u);
  const std::string input =
      testsupport::read_all(sb.path("dl/.zorv-temp/" + id + "/.metadata/input.txt"));
  EXPECT_EQ(std::count(input.begin(), input.end(), '\n'), kFiles + 1);
  EXPECT_NE(input.find(" index-out=50000=" + kCutFolder + "/f49999\n"), std::string::npos);
  engine_->cancel(id);
  ASSERT_TRUE(wait_idle());
  // The run holds the names (1.4 MB of metadata), not the 13 MB of paths
  // built from them, and what was built for aria2c went back to the system
  // (+11 MiB measured, +66 before; the bound leaves room for the machine).
  if (kResidentFigures) {
    EXPECT_LT(running - before, 32 * 1024);
  }
}

// aria2c cannot write its control file under a name too long to save, so a
// cut-name torrent resumes by checking the pieces on disk: the web seed is
// asked only for what was missing, the torrent file is not fetched again,
// and the figures the page sees never go back.
TEST_F(TorrentRun, PausedCutNameTorrentKeepsItsPiecesAndFigures) {
  FixtureServer server;
  std::string movie = FixtureServer::generated(6, 3 * 1024 * 1024);
  std::string meta = testsupport::read_all(seed_movie(server, movie, "-l 16"));
  const std::string from = "4:name9:movie.mkv";
  meta.replace(meta.find(from), from.size(),
               "4:name" + std::to_string(kLongFile.size()) + ":" + kLongFile);
  serve_file(server, "/movie.mkv", sb.path("seed/movie.mkv"));
  serve_file(server, "/long.torrent", sb.write("long.torrent", meta));
  engine::Settings s;
  s.speedLimitKb = 300;
  make(s);
  std::string id = add("torrent", server.url("/long.torrent"));
  ASSERT_TRUE(pause_at(id, 900 * 1024));
  const Job paused = *engine_->job(id);
  const std::size_t before = server.requests_for("/movie.mkv").size();
  const std::size_t shown = job_events().size();
  engine_->resume(id);
  Job j = wait_end(id);
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(j.file, sb.path("dl/Videos/" + kCutFile).string());
  EXPECT_EQ(testsupport::read_all(j.file), movie);

  std::uint64_t lowest = movie.size();
  for (auto start : server.range_starts("/movie.mkv", before))
    lowest = std::min(lowest, start.value_or(0));
  EXPECT_GE(lowest + 256 * 1024, paused.downloaded);
  EXPECT_EQ(server.requests_for("/long.torrent").size(), 1u);
  expect_no_figure_below(id, paused, shown);
}

// aria2c ends only after telling its trackers it stops; a tracker that never
// answers that would hold a finished job at "Downloading" for minutes. The
// job is done once every piece is in.
TEST_F(TorrentRun, ASilentTrackerDoesNotHoldTheEnd) {
  FixtureServer server;
  std::atomic<bool> over{false};
  testsupport::Route tracker;
  tracker.handler = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("event") == "stopped") {
      for (int i = 0; i < 300 && !over; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    res.set_content("d8:intervali60e5:peers0:e", "text/plain");
  };
  server.route("/announce", tracker);
  std::string movie = FixtureServer::generated(8, 1'500'000);
  fs::path torrent = seed_movie(server, movie, "-a " + server.url("/announce"));
  serve_file(server, "/movie.mkv", sb.path("seed/movie.mkv"));
  serve_file(server, "/movie.torrent", torrent);

  make({});
  const auto start = std::chrono::steady_clock::now();
  Job j = wait_end(add("torrent", server.url("/movie.torrent")));
  const auto took = std::chrono::steady_clock::now() - start;
  over = true;
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(testsupport::read_all(j.file), movie);
  EXPECT_LT(took, std::chrono::seconds(25));
  EXPECT_GE(server.count("/announce"), 1u);
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The only peer a magnet link of `torrent` finds: a second aria2c seeding it
// from `dir` (its files renamed there with `options`), named by a tracker on
// `server` in answer to every announce. The seeder ends with the object.
struct Seeder {
  util::Child child;
  std::string magnet;
};

Seeder seed(FixtureServer& server, const fs::path& dir, const fs::path& torrent,
            const std::vector<std::string>& options = {}) {
  Seeder out;
  util::Command show("/usr/bin/aria2c");
  show.args({"--no-conf", "-S", torrent.string()}).set_stdout(util::Stdio::pipe);
  auto shown = util::run_capture(show, std::chrono::seconds(60), nullptr);
  const auto at = shown.out.find("Info Hash: ");
  EXPECT_NE(at, std::string::npos) << shown.out;
  if (at == std::string::npos) return out;
  const std::string hash = shown.out.substr(at + 11, 40);

  const std::uint16_t port = free_port();
  const char peer[] = {127, 0, 0, 1, static_cast<char>(port >> 8), static_cast<char>(port & 255)};
  server.answer("/announce", 200, "d8:intervali5e5:peers6:" + std::string(peer, 6) + "e");
  util::Command cmd("/usr/bin/aria2c");
  cmd.args({"--no-conf", "--dir=" + dir.string(), "--check-integrity=true",
            "--bt-seed-unverified=true", "--seed-ratio=0.0",
            "--listen-port=" + std::to_string(port), "--enable-dht=false", "--bt-enable-lpd=false",
            "--enable-peer-exchange=false"})
      .args(options)
      .arg(torrent.string())
      .set_stdout(util::Stdio::null)
      .set_stderr(util::Stdio::null);
  auto started = cmd.start();
  EXPECT_TRUE(started.ok()) << started.error();
  if (!started.ok()) return out;
  out.child = std::move(started).value();
  EXPECT_TRUE(testsupport::wait_for([&] { return accepts(port); }, std::chrono::seconds(60)));
  out.magnet = "magnet:?xt=urn:btih:" + hash + "&tr=" + server.url("/announce");
  return out;
}

// A magnet link's names are known only once its metadata has come from a
// peer, and aria2c creates the files as soon as it has it: too-long names
// must still end up cut, as for a torrent file.
TEST_F(TorrentRun, MagnetWithLongNamesIsShortened) {
  FixtureServer server;
  std::string a = FixtureServer::generated(9, 200'000);
  fs::path torrent = long_pack(server, a);
  Seeder peer = seed(server, sb.path("seed"), torrent,
                     {"--index-out=1=pack/a.mkv", "--index-out=2=pack/sub/b.txt"});
  ASSERT_FALSE(peer.magnet.empty());

  make({});
  std::string id = add("torrent", peer.magnet);
  expect_cut_pack(wait_end(id, std::chrono::seconds(120)), a);

  auto runs = wrapper_runs(bin);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(has_arg(runs[0], "--bt-metadata-only=true"));
  EXPECT_TRUE(has_arg(runs[0], "--enable-dht=true"));
  EXPECT_EQ(runs[0].back(), peer.magnet);
  // The saved metadata and the cut names go to aria2c in its input file.
  EXPECT_TRUE(runs[1].back().starts_with("--input-file=")) << runs[1].back();
  for (const auto& arg : runs[1])
    EXPECT_FALSE(arg.starts_with("--index-out") || arg.ends_with(".torrent")) << arg;
}

// A paused magnet keeps the metadata it has fetched: the resumed run goes
// straight to the download. Names that fit are left as they are.
TEST_F(TorrentRun, PausedMagnetResumesFromItsSavedMetadata) {
  FixtureServer server;
  std::string movie = FixtureServer::generated(4, 3 * 1024 * 1024);
  fs::path torrent = seed_movie(server, movie, "-l 16");
  Seeder peer = seed(server, sb.path("seed"), torrent);
  ASSERT_FALSE(peer.magnet.empty());

  engine::Settings s;
  s.speedLimitKb = 300;
  make(s);
  std::string id = add("torrent", peer.magnet);
  ASSERT_TRUE(pause_at(id, 900 * 1024, std::chrono::seconds(120)));
  engine_->resume(id);
  Job j = wait_end(id, std::chrono::seconds(120));
  ASSERT_EQ(j.status, Status::done) << j.error;
  EXPECT_EQ(j.file, sb.path("dl/Videos/movie.mkv").string());
  EXPECT_EQ(testsupport::read_all(j.file), movie);
  EXPECT_FALSE(fs::exists(sb.path("dl/.zorv-temp")));

  auto runs = wrapper_runs(bin);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(has_arg(runs[0], "--bt-metadata-only=true"));
  for (std::size_t i = 1; i < runs.size(); ++i) {
    EXPECT_FALSE(has_arg(runs[i], "--bt-metadata-only=true"));
    EXPECT_TRUE(runs[i].back().ends_with(".torrent")) << runs[i].back();
    for (const auto& arg : runs[i])
      EXPECT_FALSE(arg.starts_with("--index-out")) << arg;
  }
}

// The metadata step is a run of the job like the download: a pause, cancel
// or remove ends it, and so does quit; no aria2c is left running.
TEST_F(TorrentRun, StopsEndTheMagnetMetadataStep) {
  make({});
  auto started = [&](std::size_t n, const std::string& id) {
    return testsupport::wait_for(
        [&] {
          auto pids = wrapper_pids(bin);
          return pids.size() == n && runs_aria2c(pids.back()) &&
                 engine_->job(id)->stage == kEllipsisPeers;
        },
        std::chrono::seconds(60));
  };
  std::string paused;
  std::size_t n = 0;
  // No peer and no tracker: the step would wait for ever.
  for (std::uint8_t how : {engine::kStopCancel, engine::kStopRemove, engine::kStopPause}) {
    std::string id = add("torrent", "magnet:?xt=urn:btih:" + std::string(40, '1' + n));
    ASSERT_TRUE(started(++n, id));
    stop(id, how);
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(process_gone(wrapper_pids(bin).back()));
    auto j = engine_->job(id);
    if (how == engine::kStopRemove) {
      EXPECT_FALSE(j);
      continue;
    }
    ASSERT_TRUE(j);
    EXPECT_EQ(j->status, how == engine::kStopPause ? Status::paused : Status::canceled);
    EXPECT_EQ(j->error, "");
    if (how == engine::kStopPause) paused = id;
  }
  auto runs = wrapper_runs(bin);
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& run : runs)
    EXPECT_TRUE(has_arg(run, "--bt-metadata-only=true"));

  // Nothing was saved, so the resumed job fetches the metadata again; quit
  // stops that run as it stops a download.
  engine_->resume(paused);
  ASSERT_TRUE(started(4, paused));
  engine_->shutdown();
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(process_gone(wrapper_pids(bin).back()));
  EXPECT_EQ(engine_->job(paused)->status, Status::paused);
}

}  // namespace
