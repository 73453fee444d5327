// File transfers against the running server over TLS: every download source in its chunks,
// the names that must not lead out of the download folder, the sources that need the change
// right, the archive of the configuration folder, and uploads refused or stored before
// anything is activated.
#include "vni_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hvn_settings.h"
#include "libvane.h"
#include "qcnf_core.h"
#include "qcnf_sf.h"
#include "vni_request.h"
#include "vni_session.h"
#include "vni_test_env.h"

using namespace vni_test;
namespace fs = std::filesystem;

namespace {


// The buffer takes the size the library asks for, then shrinks to the count the encoder returns,
// so no spare bytes reach the quoted data attribute.
std::string base64(const std::string& bytes) {
  std::string out(common_base64_encoded_size(bytes.size()), '\0');
  out.resize(common_base64_encode(out.data(), out.size(), bytes.data(), bytes.size()));
  return out;
}

// A text the decoder refuses comes back as an empty string, so in download() a broken data
// attribute shows up as a chunk of 0 bytes and as missing content.
std::string unbase64(const char* text) {
  // Four characters hold at most three bytes. The extra 3 cover a length that is no multiple of
  // four and keep the buffer non-empty for an empty text.
  std::string out(strlen(text) / 4 * 3 + 3, '\0');
  const ssize_t n = common_base64_decode(reinterpret_cast<uint8_t*>(out.data()), out.size(), text);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// The n bytes 0, 1, 2, ... of the test pattern.
std::string pattern(size_t n) {
  // The values wrap after 255, so the data holds NUL and other non-text bytes. Byte 900, where a
  // second chunk starts, is 900 - 3 * 256 = 132 and not 0, so a repeated or swapped chunk changes
  // the result.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i);
  return s;
}

void write_file(const std::string& path, const std::string& bytes) {
  // Parent folders are made on demand, so tests can name deep paths directly.
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary: it is flushed and closed at the end of this statement, so the
  // server can read the whole file right afterwards.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that can't be opened reads as an empty string. Callers that need it to exist compare
// against known content or check the size.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One download: the chunk sizes, the bytes, "size" of the first answer, and the failure
// ("errCode/bad") of an answer that reported one.
struct Download {
  std::vector<size_t> chunks;
  std::string bytes;
  // Kept as text, so a missing attribute ("") stays distinct from a size of "0".
  std::string size;
  std::string failure;
  // Filled only from an answer that reported a failure; it stays empty when download() itself
  // gives up with "no eof".
  std::string err_text;
};

// Sends the same request again and again until an answer carries eof or a failure. max_chunks
// bounds the loop, so a server that never ends the file gives "no eof" instead of a hang. At 900
// bytes a chunk the default covers 90000 bytes; larger sources need a higher limit.
Download download(Session& s, const std::string& attrs, size_t max_chunks = 100) {
  Download d;
  for (size_t i = 0; i < max_chunks; ++i) {
    // The request carries no offset: the server keeps the position for the session, which is why
    // the tests can check when a download restarts.
    pugi::xml_node a = s.Ask("<GetFile " + attrs + "/>");
    d.failure = failure(a);
    if (!d.failure.empty()) {
      d.err_text = a.attribute("errText").value();
      return d;
    }
    // The offset must equal the bytes collected so far, which catches a skipped or repeated chunk
    // even where the content would look alike.
    EXPECT_EQ(a.attribute("offset").as_ullong(), d.bytes.size());
    if (i == 0) d.size = a.attribute("size").value();
    EXPECT_EQ(i == 0, !a.attribute("size").empty()) << "size only on the first chunk";
    const std::string chunk = unbase64(a.attribute("data").value());
    d.chunks.push_back(chunk.size());
    d.bytes += chunk;
    if (std::string(a.attribute("eof").value()) == "true") return d;
  }
  d.failure = "no eof";
  return d;
}

// Uploads bytes in chunks of `chunk` bytes; the failure of the first answer that has one.
std::string upload(Session& s, const std::string& attrs, const std::string& bytes,
                   size_t chunk = 65538) {
  // The loop runs at least once, so empty bytes still send one request, with empty data and eof
  // set. The default chunk of 65538 is 3 * 21846, which encodes to 87384 characters without
  // padding.
  size_t at = 0;
  do {
    const size_t n = std::min(chunk, bytes.size() - at);
    // Only the request that reaches the end carries eof. Seven bytes in chunks of 3 go out at
    // offsets 0, 3 and 6, and the third has n = 1 and eof.
    const bool last = at + n == bytes.size();
    const std::string f =
        failure(s.Ask("<PutFile " + attrs + " offset=\"" + std::to_string(at) + "\" data=\"" +
                      base64(bytes.substr(at, n)) + "\"" + (last ? " eof=\"true\"" : "") + "/>"));
    // Stops at the first refusal without sending the rest, so the caller sees the state the server
    // left after that answer.
    if (!f.empty()) return f;
    at += n;
  } while (at < bytes.size());
  return "";
}

// The files of the private run folder whose names start with stem.
std::vector<std::string> run_files(const char* stem) {
  std::vector<std::string> out;
  // The iterator throws if the folder is missing, and its order is unspecified. Callers therefore
  // compare the result only with an empty list or look at its size.
  for (const auto& e : fs::directory_iterator(hvn::settings::path("/var/run/hvn")))
    if (e.path().filename().string().rfind(stem, 0) == 0) out.push_back(e.path().string());
  return out;
}

// bytes is taken by value because the structure needs a non-const pointer to it; the copy lives
// until the call below has returned.
void put_stored(uint32_t id, const char* name, std::string bytes) {
  QcnfFileContent_t f{};
  f.id = id;
  snprintf(f.name, sizeof f.name, "%s", name);
  f.length = static_cast<int32_t>(bytes.size());
  f.content = reinterpret_cast<uint8_t*>(bytes.data());
  // "No change" and "not found" pass as well, so a test may store the same bytes twice, or put
  // empty bytes to clear an entry, without first looking at what is there.
  const CnfRetValue rv = qcnf_set_file_content(&f, QCNF_TS_IF_CHANGED, nullptr);
  EXPECT_TRUE(rv == RV_OK || rv == RV_NO_CHANGE || rv == RV_NOT_FOUND) << rv;
}

// A read-only account (made once), logged in.
std::unique_ptr<Session> reader() {
  // The static runs store_account once per process, while each call opens a session of its own. If
  // storing failed, the check below reports it on every call.
  static const int slot = store_account("files52", "Fl-52-pass.word", Vni::kPermRead);
  EXPECT_GE(slot, 0);
  auto s = std::make_unique<Session>("files52", "Fl-52-pass.word");
  EXPECT_TRUE(s->LoggedIn());
  return s;
}

// A download folder below the root with files, a sub-folder, links and a FIFO; secrets
// beside it that no name may reach.
class VniGetFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = hvn::settings::path("/dl");
    // Leftovers of an aborted run must go first, because creating a link that already exists
    // throws.
    fs::remove_all(dir_);
    outside_ = hvn::settings::path("/outside.txt");
    // The secret really exists beside the download folder, so a refusal of "../outside.txt" can't
    // be mistaken for a missing file.
    write_file(outside_, "secret");
    // 1800 is exactly two chunks of 900, which brings out the empty last chunk.
    write_file(dir_ + "/plain.bin", pattern(1800));
    write_file(dir_ + "/sub/inner.txt", "inner");
    fs::create_symlink(outside_, dir_ + "/link-out");
    fs::create_symlink(dir_ + "/plain.bin", dir_ + "/link-in");
    fs::create_directory_symlink(fs::path(outside_).parent_path(), dir_ + "/dirlink");
    // Opening a FIFO for reading normally blocks until a writer comes. A server that opened it
    // like a plain file would hang here.
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  }
  // remove_all deletes links themselves and doesn't follow them, so dirlink doesn't take the whole
  // parent folder with it. The file in outside_ stays and is rewritten by the next SetUp.
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_, outside_;
};

TEST_F(VniGetFile, SourcesInChunks) {
  Settings s{{"HVN_QAXI_DOWNLOAD_DIR", dir_.c_str()}};
  put_stored(CNF_FILE_KESTREL_TEMPLATE, "tmpl", pattern(950));
  put_stored(CNF_FILE_CVN_VALUES_BASE + 7, "hvn-007.prov", "site 7\n");
  auto admin = Session::Admin();
  // Sources of known length set eof on the last chunk that has data: 2000 bytes give 900, 900 and
  // 200. A plain file ends at a short read, so 5 bytes need one chunk, but 1800 bytes need a
  // third, empty one.
  struct Case {
    std::string attrs;
    std::vector<size_t> chunks;
    std::string bytes;
  } cases[] = {
      {"name=\":empty\"", {0}, ""},
      {"name=\":testdata\"", {900, 900, 200}, pattern(2000)},
      // From memory as well; nothing is written for it.
      {"name=\"/tmp/axitestfile\"", {900, 900, 200}, pattern(2000)},
      // The end of a file shows only to the read that reaches it.
      {"name=\"plain.bin\"", {900, 900, 0}, pattern(1800)},
      {"name=\"sub/inner.txt\"", {5}, "inner"},
      {"name=\":hvnKestrelTemplate\"", {900, 50}, pattern(950)},
      {"name=\":hvnProvisioning\" cvnId=\"7\"", {7}, "site 7\n"},
  };
  // All cases share one session, so each also shows that a finished download leaves nothing that
  // shifts the next one's offset.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    const Download d = download(*admin, c.attrs);
    EXPECT_EQ(d.failure, "");
    EXPECT_EQ(d.chunks, c.chunks);
    EXPECT_EQ(d.bytes, c.bytes);
    EXPECT_EQ(d.size, std::to_string(c.bytes.size()));
  }
  EXPECT_FALSE(fs::exists(hvn::settings::path("/tmp/axitestfile")));
  // Compares the whole answer text, which pins the order of the attributes and the echoed seq at
  // the end.
  EXPECT_EQ(admin->Raw("<GetFile name=\":empty\" seq=\"4\"/>"),
            "<GetFileResp name=\":empty\" offset=\"0\" size=\"0\" data=\"\" eof=\"true\" "
            "seq=\"4\"/>");
  // Clears the site file again, so its content doesn't carry over into later tests.
  put_stored(CNF_FILE_CVN_VALUES_BASE + 7, "hvn-007.prov", "");
}

TEST_F(VniGetFile, RefusedNames) {
  Settings s{{"HVN_QAXI_DOWNLOAD_DIR", dir_.c_str()}};
  auto admin = Session::Admin();
  // Plain names get the same ENoEnt whether the target exists outside, exists inside behind a link
  // or "..", or doesn't exist, so the answer doesn't reveal which. "sub/../plain.bin" is refused
  // though it would resolve inside the folder. For cvnId, 0 and 501 fail as values, while 12 is
  // accepted as a number and fails only for want of a stored file.
  struct Case {
    std::string attrs;
    const char* failure;
  } cases[] = {
      {"name=\"../outside.txt\"", "ENoEnt/"},
      {"name=\"sub/../../outside.txt\"", "ENoEnt/"},
      {"name=\"sub/../plain.bin\"", "ENoEnt/"},
      {"name=\"" + outside_ + "\"", "ENoEnt/"},
      {"name=\"" + dir_ + "/plain.bin\"", "ENoEnt/"},
      {"name=\"link-out\"", "ENoEnt/"},
      {"name=\"link-in\"", "ENoEnt/"},
      {"name=\"dirlink/outside.txt\"", "ENoEnt/"},
      {"name=\"./plain.bin\"", "ENoEnt/"},
      {"name=\"sub//inner.txt\"", "ENoEnt/"},
      {"name=\"sub\"", "ENoEnt/"},
      {"name=\"fifo\"", "ENoEnt/"},
      {"name=\"missing\"", "ENoEnt/"},
      {"name=\":nothing\"", "ENoEnt/"},
      {"name=\"\"", "ENoEnt/"},
      {"", "EMissing/name"},
      {"name=\":sysdump\"", "EFailed/"},
      {"name=\":hvnProvisioning\"", "EMissing/cvnId"},
      {"name=\":hvnProvisioning\" cvnId=\"501\"", "EInval/cvnId"},
      {"name=\":hvnProvisioning\" cvnId=\"0\"", "EInval/cvnId"},
      {"name=\":hvnProvisioning\" cvnId=\"12\"", "EFailed/"},  // no such stored file
      {"name=\"" + std::string(256, 'a') + "\"", "ETooLong/name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    EXPECT_EQ(download(*admin, c.attrs).failure, c.failure);
  }
  EXPECT_EQ(download(*admin, "name=\":sysdump\"").err_text, "Start failed (IPL rv=-1) for 'sysDump'");
  // No download folder: no plain file at all.
  Settings none{{"HVN_QAXI_DOWNLOAD_DIR", nullptr}};
  // plain.bin is still on disk and was reachable before, so this refusal comes from the missing
  // setting alone.
  EXPECT_EQ(download(*admin, "name=\"plain.bin\"").failure, "ENoEnt/");
}

TEST_F(VniGetFile, AnotherNameRestartsAndAFailureLeavesNoDownload) {
  Settings s{{"HVN_QAXI_DOWNLOAD_DIR", dir_.c_str()}};
  auto admin = Session::Admin();
  // One chunk only, which leaves plain.bin unfinished at offset 900 when the other name is asked
  // for.
  pugi::xml_node a = admin->Ask("<GetFile name=\"plain.bin\"/>");
  EXPECT_STREQ(a.attribute("offset").value(), "0");
  const Download d = download(*admin, "name=\":testdata\"");
  EXPECT_EQ(d.chunks, (std::vector<size_t>{900, 900, 200}));
  // The file starts again at its beginning.
  EXPECT_EQ(download(*admin, "name=\"plain.bin\"").bytes, pattern(1800));
  // Again leaves a download open at offset 900. Had the failing request in between not dropped it,
  // the next answer would carry offset 900 and no size.
  a = admin->Ask("<GetFile name=\":testdata\"/>");
  EXPECT_EQ(failure(admin->Ask("<GetFile name=\"missing\"/>")), "ENoEnt/");
  a = admin->Ask("<GetFile name=\":testdata\"/>");
  EXPECT_STREQ(a.attribute("offset").value(), "0");
  EXPECT_STREQ(a.attribute("size").value(), "2000");
}

TEST(VniGetFileConfig, NeedsTheChangeRightAndLeavesNoCopy) {
  auto r = reader();
  for (const char* name : {":config", ":configAdvanced"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(download(*r, std::string("name=\"") + name + "\"").failure, "EPerm/");
  }
  // The same login can still fetch a harmless source, so the refusals above come from the missing
  // change right and not from the account.
  EXPECT_EQ(download(*r, "name=\":testdata\"").failure, "");

  (void)qcnf_mark_changed_and_flush();
  auto admin = Session::Admin();
  // The compressed configuration takes many chunks, so the limit is raised well above the default
  // of 100.
  const Download d = download(*admin, "name=\":config\"", 5000);
  ASSERT_EQ(d.failure, "");
  // A gzip copy of the configuration file.
  std::string plain(1 << 22, '\0');
  uLongf len = plain.size();
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; with MAX_WBITS alone
  // it would want the zlib format and fail.
  ASSERT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(d.bytes.data()));
  z.avail_in = static_cast<uInt>(d.bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(plain.data());
  z.avail_out = static_cast<uInt>(len);
  // A single call with Z_FINISH returns Z_STREAM_END only if the whole stream fits the output,
  // here 1 << 22 = 4194304 bytes. A larger configuration would fail here.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  plain.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_NE(plain.find("hvn"), std::string::npos);
  EXPECT_GT(plain.size(), 100u);
  // The backup copy is gone once it is read.
  const fs::path backups = fs::current_path() / "web" / "generic";
  // The order matters: is_empty throws for a path that doesn't exist, and a folder that was never
  // made counts as clean too.
  EXPECT_TRUE(!fs::exists(backups) || fs::is_empty(backups));
}

TEST(VniGetFileConfig, AdvancedArchiveHoldsTheConfigurationFolder) {
  const std::string folder = hvn::settings::path("/var/opt/hvn");
  write_file(folder + "/files52/note.txt", "kept");
  // Past the 100 characters of a tar name: split into prefix and name.
  const std::string deep = "files52/" + std::string(90, 'd') + "/" + std::string(80, 'f');
  // The path has 8 + 90 + 1 + 80 = 179 characters, plus "hvn/" in the archive. Split at the last
  // slash it gives a prefix of 102 and a name of 80, within the 155 and 100 a ustar header allows.
  write_file(folder + "/" + deep, "deep");
  const std::string outside = hvn::settings::path("/outside52.txt");
  write_file(outside, "not packed");
  // A link to a file outside the folder: the archive must hold neither the link nor what it points
  // to.
  fs::create_symlink(outside, folder + "/files52/link");
  auto admin = Session::Admin();
  const Download d = download(*admin, "name=\":configAdvanced\"", 20000);
  ASSERT_EQ(d.failure, "");
  const std::string archive = hvn::settings::path("/files52.tar.gz");
  write_file(archive, d.bytes);
  std::string listing;
  ASSERT_EQ(run({"tar", "tzf", archive}, &listing), 0) << listing;
  EXPECT_NE(listing.find("hvn/files52/note.txt\n"), std::string::npos) << listing;
  // Searches the whole listing, so no other file in the configuration folder may have "link" in
  // its name.
  EXPECT_EQ(listing.find("link"), std::string::npos) << listing;
  std::istringstream members(listing);
  // With each member below "hvn/", unpacking creates a single folder and can't scatter files over
  // the target.
  for (std::string m; std::getline(members, m);) EXPECT_EQ(m.rfind("hvn/", 0), 0u) << m;
  const std::string into = hvn::settings::path("/files52x");
  fs::create_directories(into);
  ASSERT_EQ(run({"tar", "xzf", archive, "-C", into}), 0);
  EXPECT_EQ(read_file(into + "/hvn/files52/note.txt"), "kept");
  // Unpacking with the real tar program proves that the split long name is joined again correctly.
  EXPECT_EQ(read_file(into + "/hvn/" + deep), "deep");
  EXPECT_EQ(run_files("config-advanced"), std::vector<std::string>{});
  // Only the test's own sub-folder goes; the rest belongs to the running server.
  fs::remove_all(folder + "/files52");
}

// The system configuration file with its interface files and the update program.
class VniSysconfig : public testing::Test {
 protected:
  void SetUp() override {
    base_ = hvn::settings::path("/sys52");
    fs::remove_all(base_);
    write_file(base_ + "/Tellura-HVN", "HOSTNAME=hvn\n");
    write_file(base_ + "/ifcfg/ifcfg-eth0", "DEVICE=eth0\nBOOTPROTO=static\n");
    // The quotes around dhcp are deliberate: the check must see through them, as shell-style files
    // allow both forms.
    write_file(base_ + "/ifcfg/ifcfg-eth1", "DEVICE=eth1\nBOOTPROTO='dhcp'\n");
    write_file(base_ + "/ifcfg/ifcfg-empty", "");
    // Must be present for ":sysconfig" to be served at all; the test removes it later to get
    // EForbidden.
    write_file(hvn::settings::path("/root/Tellura/updateTelluraOS.sh"), "#!/bin/sh\n");
  }
  void TearDown() override {
    fs::remove_all(base_);
    // The path must go through settings::path, which puts it below the test root; a bare "/root"
    // would be the real home folder.
    fs::remove_all(hvn::settings::path("/root"));
  }
  std::string base_;
};

TEST_F(VniSysconfig, DhcpAndInterfaceChecks) {
  // Declared before the settings, so the strings outlive the pointers handed over.
  const std::string file = base_ + "/Tellura-HVN", ifcfg = base_ + "/ifcfg";
  Settings s{{"HVN_QAXI_SYSCONFIG", file.c_str()}, {"HVN_QAXI_IFCFG_DIR", ifcfg.c_str()}};
  auto admin = Session::Admin();
  // DHCP has an error text of its own. An empty file, a missing one and a name with path parts
  // share the general text.
  struct Case {
    const char* attrs;
    const char* failure;
    const char* err_text;
  } cases[] = {
      {"ipIfName=\"eth0\"", "", ""},
      {"ipIfName=\"eth1\"", "EInval/", "File('/tmp/BOOTPROTO') is empty"},
      // Without a name every "ifcfg-e*" file is looked at: eth1 uses DHCP.
      {"", "EInval/", "File('/tmp/BOOTPROTO') is empty"},
      {"ipIfName=\"empty\"", "EInval/", "See event log for more information"},
      {"ipIfName=\"eth9\"", "EInval/", "See event log for more information"},
      {"ipIfName=\"../ifcfg/ifcfg-eth0\"", "EInval/", "See event log for more information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attrs);
    const Download d = download(*admin, std::string("name=\":sysconfig\" ") + c.attrs);
    EXPECT_EQ(d.failure, c.failure);
    EXPECT_EQ(d.err_text, c.err_text);
    EXPECT_EQ(d.bytes, *c.failure ? "" : "HOSTNAME=hvn\n");
  }
  fs::remove(base_ + "/ifcfg/ifcfg-eth1");
  // With eth1 gone the check without a name passes, although "ifcfg-empty" also matches
  // "ifcfg-e*". An empty file is thus an error only when it is named.
  EXPECT_EQ(download(*admin, "name=\":sysconfig\"").bytes, "HOSTNAME=hvn\n");
  fs::remove(hvn::settings::path("/root/Tellura/updateTelluraOS.sh"));
  EXPECT_EQ(download(*admin, "name=\":sysconfig\"").failure, "EForbidden/");
  // The update program is still missing at this point, so ENoEnt shows that the missing file is
  // reported ahead of the missing program.
  fs::remove(file);
  EXPECT_EQ(download(*admin, "name=\":sysconfig\"").failure, "ENoEnt/");
}

// Uploads run without the pause after each changing request.
class VniPutFile : public testing::Test {
 protected:
  // A member and not a local, so the setting is in force before a test's first login and lasts to
  // its end.
  Settings fast_{{"HVN_DURATIONS", "qaxi_change_pause=1"}};
};

TEST_F(VniPutFile, RefusedUploadsLeaveNothingBehind) {
  auto admin = Session::Admin();
  const std::string chunk = base64("x");
  // With nothing uploaded yet only offset 0 fits, so 100 and -1 fail. The data cases are a
  // character outside the alphabet, padding in the middle, and 87386 characters, two more than
  // upload() sends at most. ":sysconfig" and plain names can be downloaded but not uploaded.
  struct Case {
    std::string request;
    const char* failure;
  } cases[] = {
      {"<PutFile name=\":hvnKestrelTemplate\" offset=\"100\" data=\"" + chunk + "\"/>",
       "EInval/offset"},
      {"<PutFile name=\":hvnKestrelTemplate\" offset=\"-1\" data=\"" + chunk + "\"/>",
       "EInval/offset"},
      {"<PutFile name=\":hvnKestrelTemplate\" offset=\"0\" data=\"a*b=\"/>", "EInval/data"},
      {"<PutFile name=\":hvnKestrelTemplate\" offset=\"0\" data=\"YQ==YQ==\"/>", "EInval/data"},
      {"<PutFile name=\":sysconfig\" offset=\"0\" data=\"" + chunk + "\"/>", "EForbidden/"},
      {"<PutFile name=\"\" offset=\"0\" data=\"" + chunk + "\"/>", "EForbidden/"},
      {"<PutFile name=\"plain.bin\" offset=\"0\" data=\"" + chunk + "\"/>", "EForbidden/"},
      {"<PutFile name=\":hvnProvisioning\" offset=\"0\" data=\"" + chunk + "\"/>",
       "EMissing/cvnId"},
      {"<PutFile name=\":hvnProvisioning\" cvnId=\"501\" offset=\"0\" data=\"\"/>",
       "EInval/cvnId"},
      {"<PutFile name=\":config\" offset=\"0\"/>", "EMissing/data"},
      {"<PutFile name=\":config\" data=\"\"/>", "EMissing/offset"},
      {"<PutFile name=\":config\" offset=\"0\" data=\"" + std::string(87386, 'A') + "\"/>",
       "ETooLong/data"},
  };
  for (const Case& c : cases) {
    // Cut short because the last request alone has more than 87000 characters.
    SCOPED_TRACE(c.request.substr(0, 100));
    EXPECT_EQ(failure(admin->Ask(c.request)), c.failure);
    EXPECT_EQ(run_files("axi_upload_"), std::vector<std::string>{});
  }
  EXPECT_EQ(admin->Ask("<PutFile name=\":sysconfig\" offset=\"0\" data=\"\"/>")
                .attribute("errText")
                .value(),
            std::string("':sysconfig' is not supported"));
  // A refused chunk ends the upload: the next one starts again at offset 0.
  ASSERT_EQ(failure(admin->Ask("<PutFile name=\":hvnKestrelTemplate\" offset=\"0\" data=\"" +
                               base64("abc") + "\"/>")),
            "");
  // An unfinished upload is one file in the run folder; this also proves that the empty lists
  // elsewhere look for the right name.
  EXPECT_EQ(run_files("axi_upload_").size(), 1u);
  // Three bytes have arrived, so only offset 3 would continue the upload. Offset 2 is refused and
  // takes the partial file with it.
  EXPECT_EQ(failure(admin->Ask("<PutFile name=\":hvnKestrelTemplate\" offset=\"2\" data=\"" +
                               chunk + "\"/>")),
            "EInval/offset");
  EXPECT_EQ(run_files("axi_upload_"), std::vector<std::string>{});
  // A read-only login may not upload at all.
  EXPECT_EQ(failure(reader()->Ask("<PutFile name=\":hvnKestrelTemplate\" offset=\"0\" data=\"" +
                                  chunk + "\"/>")),
            "EPerm/");
}

TEST_F(VniPutFile, AConnectionThatGoesTakesItsUploadAlong) {
  {
    // The inner block destroys the session, and with it the connection, in the middle of an upload
    // without eof.
    auto admin = Session::Admin();
    ASSERT_EQ(failure(admin->Ask("<PutFile name=\":hvnKestrelTemplate\" offset=\"0\" data=\"" +
                                 base64("abc") + "\"/>")),
              "");
    EXPECT_EQ(run_files("axi_upload_").size(), 1u);
  }
  // The server notices the closed connection in its own time, so this polls every 10 ms and stops
  // early once the file is gone. The check after it decides the result.
  for (int i = 0; i < kWait / 10 && !run_files("axi_upload_").empty(); ++i) usleep(10000);
  EXPECT_EQ(run_files("axi_upload_"), std::vector<std::string>{});
}

TEST_F(VniPutFile, StoredFiles) {
  // Kept as "name|content" so the template can be put back at the end.
  const std::string old_template = stored(CNF_FILE_KESTREL_TEMPLATE);
  auto admin = Session::Admin();
  // 18 + 70000 = 70018 bytes, more than one upload chunk: 65538 go first, then 4480.
  const std::string text = "line one\nline two\n" + std::string(70000, 'x');
  EXPECT_EQ(upload(*admin, "name=\":hvnProvisioning\" cvnId=\"7\"", text), "");
  // The stored name comes from the cvnId, 7 giving "hvn-007.prov"; the request carries no file
  // name of its own.
  EXPECT_EQ(stored(CNF_FILE_CVN_VALUES_BASE + 7), "hvn-007.prov|" + text);
  EXPECT_EQ(upload(*admin, "name=\":hvnKestrelTemplate\"", "tmpl=1\n", 3), "");
  EXPECT_EQ(stored(CNF_FILE_KESTREL_TEMPLATE), "hvn_kestrel.temp|tmpl=1\n");
  EXPECT_EQ(run_files("axi_upload_"), std::vector<std::string>{});
  // Read back through the download of the same name.
  EXPECT_EQ(download(*admin, "name=\":hvnProvisioning\" cvnId=\"7\"", 200).bytes, text);
  put_stored(CNF_FILE_CVN_VALUES_BASE + 7, "hvn-007.prov", "");
  // The first bar separates name and content, so bars inside the content survive.
  const size_t bar = old_template.find('|');
  put_stored(CNF_FILE_KESTREL_TEMPLATE, old_template.substr(0, bar).c_str(),
             old_template.substr(bar + 1));
}

TEST_F(VniPutFile, TooLargeUploadIsRefused) {
  auto admin = Session::Admin();
  const std::string chunk = base64(std::string(65536, 'z'));
  std::string f;
  uint64_t at = 0;
  // Sends 256 * 65536 = 16777216 bytes without eof, so the upload stays open and no template is
  // stored.
  for (int i = 0; i < 256 && f.empty(); ++i, at += 65536)
    f = failure(admin->Ask("<PutFile name=\":hvnKestrelTemplate\" offset=\"" +
                           std::to_string(at) + "\" data=\"" + chunk + "\"/>"));
  ASSERT_EQ(f, "");
  // The limit itself is still accepted; the single byte that follows is the first one too many.
  EXPECT_EQ(at, Vni::kUploadMax);
  EXPECT_EQ(failure(admin->Ask("<PutFile name=\":hvnKestrelTemplate\" offset=\"" +
                               std::to_string(at) + "\" data=\"" + base64("z") + "\"/>")),
            "ENoMem/");
  EXPECT_EQ(run_files("axi_upload_"), std::vector<std::string>{});
}

TEST_F(VniPutFile, ConfigurationRefusedBeforeActivation) {
  auto admin = Session::Admin();
  // Neither plain nor gzip.
  EXPECT_EQ(upload(*admin, "name=\":config\"", std::string(200, '\x01')), "EInval/data");
  EXPECT_EQ(run_files("axi_upload_"), std::vector<std::string>{});
  // A good configuration the activation refuses (its path is too long): nothing changes.
  (void)qcnf_mark_changed_and_flush();
  // Read after the flush, so the file on disk is settled before it is uploaded and later compared.
  const std::string config = read_file(qcnf_get_config_path());
  // A missing file would read as empty and make the comparison at the end pass without proving
  // anything.
  ASSERT_GT(config.size(), 100u);
  // 240 characters stay below the usual 255 for one path component, so the folder itself can exist
  // while paths built on it grow too long.
  const std::string long_root = hvn::settings::path("/" + std::string(240, 'r'));
  {
    // The block limits the changed root to this upload, so the comparison below looks at the
    // regular configuration again.
    Settings s{{"HVN_ROOT", long_root.c_str()}};
    EXPECT_EQ(upload(*admin, "name=\":config\"", config), "EInval/data");
    EXPECT_EQ(run_files("axi_upload_"), std::vector<std::string>{});
  }
  EXPECT_EQ(read_file(qcnf_get_config_path()), config);
  fs::remove_all(long_root);
}

}  // namespace
