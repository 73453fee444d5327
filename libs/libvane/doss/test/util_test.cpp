// Utilities: Base64 and the address record against Python, bounded strings, folders,
// file copy, tree removal, own address and the system type.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/wait.h>

#include <random>

#include "util_test_env.h"

using namespace hvn_test;

namespace {

// Runs a Python snippet with one argument per case; returns its output lines.
std::vector<std::string> python_lines(const std::string& script,
                                      const std::vector<std::string>& args) {
  // Both ref.py and ref.txt are relative paths, so the caller must hold a live TempRoot, whose
  // working folder takes them and is removed with them.
  write_file("ref.py", script);
  std::string cmd = std::string(HVN_PYTHON) + " ref.py";
  for (const auto& a : args) {
    std::string hex;
    for (unsigned char c : a) {
      char b[3];
      snprintf(b, sizeof b, "%02x", c);
      hex += b;
    }
    // "ab" becomes x6162 and an empty string becomes a bare x, which still counts as an argument.
    // Only letters and digits reach the shell, so no quoting is needed.
    cmd += " x" + hex;  // hex keeps every byte and the empty case intact
  }
  cmd += " > ref.txt";
  // This is EXPECT because the ASSERT macros return without a value and so cannot be used in a
  // function that returns one. The callers assert on the line count before they index the result.
  EXPECT_EQ(system(cmd.c_str()), 0);
  return lines_of(read_file("ref.txt"));
}

// Prefix of each reference script: a[1:] drops the leading x and fromhex restores the raw bytes,
// so args holds bytes objects, not text.
const char kArgs[] = "import sys\nargs = [bytes.fromhex(a[1:]) for a in sys.argv[1:]]\n";

}  // namespace

TEST(Util, Base64EncodeAgreesWithPython) {
  TempRoot env(false);
  std::vector<std::string> data = {
      "", "a", "ab", "abc", "abcd", "hello world", std::string("\0\xff\x10", 3)};
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  data.push_back(all);
  // The fixed seed gives the same 1000 bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string rnd;
  for (int i = 0; i < 1000; ++i) rnd += static_cast<char>(rng());
  data.push_back(rnd);
  auto ref = python_lines(
      std::string(kArgs) + "import base64\nfor a in args: print(base64.b64encode(a).decode())\n",
      data);
  ASSERT_EQ(ref.size(), data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    // The size must include the closing NUL, since the output is read as a C string below, while
    // the returned count leaves the NUL out.
    std::vector<char> out(common_base64_encoded_size(data[i].size()));
    size_t n = common_base64_encode(out.data(), out.size(), data[i].data(), data[i].size());
    EXPECT_EQ(std::string(out.data()), ref[i]) << i;
    EXPECT_EQ(n, ref[i].size());
  }
  // Three bytes encode to four characters and the NUL makes five, so a buffer of four is refused
  // with 0.
  char small[4];
  EXPECT_EQ(common_base64_encode(small, sizeof small, "abc", 3), 0u) << "no room for the NUL";
}

TEST(Util, Base64DecodeAgreesWithPythonOnTheLeadingRun) {
  TempRoot env(false);
  // The inputs mix full, unpadded and broken texts. "YW*I=" stops at the star, so only "YW" counts
  // and gives "a"; "-_-_" starts outside the alphabet and gives nothing. The text with an inner
  // NUL ends there for c_str() and for the Python pattern alike.
  const std::vector<std::string> texts = {
      "YWJj", "YWI=", "YQ==",      "YQ",   "Y",    "YWJjZA", "YW*I=",      "YWJj\nZGVm",
      "",     "====", "Zm9v YmFy", "-_-_", "AAAA", "//+/",   "YWJjZGVm!!", std::string("YW\0Jj", 5),
  };
  // Python's decoder on the leading run of alphabet characters, a lone last character
  // dropped: what the routine promises.
  auto ref = python_lines(std::string(kArgs) + R"(
import base64, re
for a in args:
    run = re.match(rb'[A-Za-z0-9+/]*', a).group(0)
    if len(run) % 4 == 1: run = run[:-1]
    print(base64.b64decode(run + b'=' * (-len(run) % 4)).hex())
)",
                          texts);
  ASSERT_EQ(ref.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    std::vector<uint8_t> out(texts[i].size());  // never more than the text's length
    ssize_t n = common_base64_decode(out.data(), out.size(), texts[i].c_str());
    // A failure must be told from an empty result: with -1 the loop below would not run, and the
    // empty hex would match the reference of a text such as "====".
    ASSERT_GE(n, 0);
    std::string hex;
    for (ssize_t j = 0; j < n; ++j) {
      char b[3];
      snprintf(b, sizeof b, "%02x", out[j]);
      hex += b;
    }
    EXPECT_EQ(hex, ref[i]);
  }
  // "YWJj" decodes to the three bytes of "abc", one more than fits.
  uint8_t two[2];
  EXPECT_EQ(common_base64_decode(two, sizeof two, "YWJj"), -1) << "output too small";
}

TEST(Util, AddressRecordAgreesWithPythonIpaddress) {
  TempRoot env(false);
  const std::vector<std::string> texts = {
      "10.1.2.3",
      "0.0.0.0",
      "255.255.255.255",
      "127.0.0.1",
      "fe80::1",
      "::1",
      "::",
      "::ffff:10.1.2.3",
      "::ffff:0.0.0.0",
      "2001:db8::",
      "2001:DB8::A",
      "2001:db8:0:0:1:0:0:1",
      "1:0:0:0:0:0:0:8",
      "1:2:3:4:5:6:7:8",
      "0:0:1::",
      "1:0:2::3",
      "::1.2.3.4",
      // bad input
      "10.1.2",
      "1.2.3.256",
      "01.2.3.4",
      "",
      "abc",
      "1::2::3",
      "1.2.3.4 ",
      ":::",
      "12345::1",
      "::ffff:1.2.3",
      "1.2.3.4.5",
      "-1.2.3.4",
      "g::1",
  };
  auto ref = python_lines(std::string(kArgs) + R"(
import ipaddress
for a in args:
    try:
        ip = ipaddress.ip_address(a.decode())
    except ValueError:
        print('BAD'); continue
    if ip.version == 6 and ip.ipv4_mapped is not None: ip = ip.ipv4_mapped
    print('OK ' + ('' if int(ip) == 0 else str(ip)))
)",
                          texts);
  ASSERT_EQ(ref.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    common_addr_t a;
    // The fill pattern makes a byte that the parser forgot to write show up in the text instead of
    // passing as zero.
    memset(&a, 0x55, sizeof a);
    int ok = common_addr_from_str(texts[i].c_str(), &a);
    char buf[64];
    std::string got = ok ? "OK " + std::string(common_addr_to_str(&a, buf, sizeof buf)) : "BAD";
    EXPECT_EQ(got, ref[i]);
  }
}

TEST(Util, AddressRecordForms) {
  common_addr_t a;
  ASSERT_EQ(common_addr_from_str("10.1.2.3", &a), 1);
  // An IPv4 address is held in mapped form: ten zero bytes, two of 0xff, then the four address
  // bytes in network order.
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3};
  EXPECT_EQ(memcmp(a.b, mapped, 16), 0);
  common_addr_from_ipv4(0, &a);
  for (uint8_t v : a.b) EXPECT_EQ(v, 0);
  common_addr_from_ipv4(inet_addr("192.168.0.10"), &a);
  char small[6];
  EXPECT_STREQ(common_addr_to_str(&a, small, sizeof small), "192.1") << "cut to the buffer";
  char t[16];
  EXPECT_STREQ(common_inet_ntoa(inet_addr("1.20.0.255"), t), "1.20.0.255");
  EXPECT_EQ(common_addr_from_str(nullptr, &a), 0);
}

TEST(Util, BoundedCopiesTruncateAndLog) {
  TempRoot env;
  char d4[4], d7[7];
  // The return value is the full source length, not the copied length, so a result equal to or
  // above the buffer size means the text was cut.
  EXPECT_EQ(strlcpy(d4, "abcdef", sizeof d4), 6u);
  EXPECT_STREQ(d4, "abc");
  EXPECT_EQ(strlcpy(d7, "abcdef", sizeof d7), 6u);
  EXPECT_STREQ(d7, "abcdef");
  // Three characters are in place and the NUL needs one byte, so one character of "123" fits. The
  // result 6 is the length the joined text would have had.
  char c5[5] = "xyz";
  EXPECT_EQ(strlcat(c5, "123", sizeof c5), 6u);
  EXPECT_STREQ(c5, "xyz1");
  char none[1] = {'Q'};
  EXPECT_EQ(strlcpy(none, "abc", 0), 3u);
  EXPECT_EQ(none[0], 'Q') << "size 0 writes nothing";
  std::string trace = trace_text();
  EXPECT_NE(trace.find("LIBVANE: strlcpy: string truncated! abcdef => abc"), std::string::npos)
      << trace;
  EXPECT_EQ(trace.find("=> abcdef"), std::string::npos) << "a fitting copy logs nothing";
  EXPECT_NE(trace.find("strlcat: string truncated! 123 => xyz1"), std::string::npos);
}

TEST(Util, MkdirCopyAndRemoveTree) {
  TempRoot env;
  std::string deep = env.dir() + "/x/y/z";
  // With 1 as the last argument the whole path is created as folders; with 0 the last part is
  // taken as a file name and only its parents are created.
  EXPECT_EQ(common_mkdir_p(deep.c_str(), 0750, 1), 0);
  EXPECT_EQ(common_mkdir_p(deep.c_str(), 0750, 1), 0) << "an existing folder is no failure";
  EXPECT_EQ(common_mkdir_p((env.dir() + "/p/q/file.txt").c_str(), 0750, 0), 0);
  EXPECT_TRUE(file_exists(env.dir() + "/p/q"));
  EXPECT_FALSE(file_exists(env.dir() + "/p/q/file.txt"));
  EXPECT_EQ(common_mkdir_p(".", 0750, 1), 0);
  EXPECT_EQ(common_mkdir_p("/", 0750, 1), 0);
  write_file(deep + "/f", "content");
  EXPECT_EQ(common_mkdir_p((deep + "/f").c_str(), 0750, 1), -1) << "a file is no folder";

  std::string big(5000, 'c');
  write_file("src.txt", big);
  EXPECT_EQ(common_copy_file("src.txt", "dst.txt"), 0);
  EXPECT_EQ(read_file("dst.txt"), big);
  EXPECT_EQ(file_mode("dst.txt") & 0007, 0u);
  // The two failures have their own codes: -1 when the source cannot be opened, -2 when the target
  // cannot.
  EXPECT_EQ(common_copy_file("nosuch.txt", "dst2.txt"), -1);
  EXPECT_EQ(common_copy_file("src.txt", "nodir/dst.txt"), -2);
  EXPECT_NE(trace_text().find("cp open(nodir/dst.txt): No such file or directory"),
            std::string::npos);

  // A link inside the tree is removed, its target outside stays.
  std::string outside = env.dir() + "/outside";
  mkdir(outside.c_str(), 0700);
  write_file(outside + "/keep", "keep");
  ASSERT_EQ(symlink(outside.c_str(), (deep + "/link").c_str()), 0);
  EXPECT_EQ(common_remove_tree((env.dir() + "/x").c_str()), 0);
  EXPECT_FALSE(file_exists(env.dir() + "/x"));
  EXPECT_EQ(read_file(outside + "/keep"), "keep");
  EXPECT_EQ(common_remove_tree((env.dir() + "/x").c_str()), 0) << "nothing to remove";
}

TEST(Util, OwnAddressIsAListedNonLoopbackAddressOrNone) {
  TempRoot env;
  uint32_t a = common_get_own_addr();
  // A host may have no usable IPv4 address, for example with only loopback up. The test then
  // checks the empty text and the logged error, and ends.
  if (a == 0) {
    EXPECT_STREQ(common_get_own_addr_str(), "");
    EXPECT_NE(trace_text().find("common_get_own_addr: ioctl/GIFADDR"), std::string::npos);
    return;
  }
  EXPECT_NE(a, htonl(INADDR_LOOPBACK));
  bool listed = false;
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  // An interface may have no address, so the null check comes first, and the family check must
  // precede the cast to sockaddr_in. Both sides of the comparison are in network byte order.
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
        reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == a)
      listed = true;
  freeifaddrs(list);
  EXPECT_TRUE(listed);
  char t[16];
  EXPECT_STREQ(common_get_own_addr_str(), common_inet_ntoa(a, t));
  EXPECT_STREQ(common_get_own_addr6_str(), "");
}

TEST(Util, SystemTypeFollowsTheMarkerFile) {
  TempRoot env;
  // The expected values fit a mask of accepted types: without the marker the system is type 1, so
  // 3 yields 1. With the marker it is type 2, so 2 yields 2 and 1 yields 0.
  EXPECT_EQ(libvane_check_system_type(3), 1);
  EXPECT_STREQ(libvane_get_version_text(), "Tellura 8.3ZO4-VE09");
  EXPECT_EQ(std::string(libvane_base_dir()), env.root() + "/var/opt/hvn");
  EXPECT_EQ(file_mode(libvane_base_dir()), 0750u);
  EXPECT_TRUE(file_exists(env.root() + "/var/run/hvn"));
  // The write works only because the first start created /var/opt under the root; write_file makes
  // no folders.
  write_file(env.root() + "/var/opt/stream_scsip", "");
  // Starting again runs the library's start with the marker in place; start() is static and keeps
  // the same root and working folder.
  TempRoot::start();
  EXPECT_EQ(libvane_check_system_type(2), 2);
  EXPECT_EQ(libvane_check_system_type(1), 0);
  EXPECT_STREQ(libvane_get_version_text(), "Tellura with Cloud-ID 8.3ZO4-VE09");
}
