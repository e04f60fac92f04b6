// dtl fetch --imap: where the URL and the stored settings send it, its usage errors, and the
// whole loop against a real mail system (tests/fixtures/mail_system.h): files mailed by
// `dtl send` through Postfix into Dovecot come back byte for byte over implicit TLS and
// STARTTLS, a folder named in the URL with blanks and non-ASCII is read, a lost segment mail is
// listed as missing and `dtl send --segments` mends it. Each case starts the mail system once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/SegmentRecovery.h"
#include "base/SettingsStore.h"
#include "cli/FetchImap.h"
#include "fixtures/mail_system.h"
#include "support/MailSystemCase.h"
#include "support/PrivateHome.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using dtltest::MailSystem;
using dtltest::ShellQuote;

// ---- the URL and the stored settings ----

struct TargetCase {
  const char* name;
  const char* url;
  std::optional<std::string> user;
  // Expected: host, port, STARTTLS, user, folder.
  const char* host;
  int port;
  bool startTls;
  const char* login;
  const char* folder;
};

TEST(ImapTarget, TheUrlAndOptionsWinAndTheStoredSettingsFillTheRest) {
  dtltest::TempDir dir;
  dtl::SettingsStore store(dir / "settings.reg");
  ASSERT_TRUE(store.SetString("IMAPServer", "Mail.Example.org"));
  ASSERT_TRUE(store.SetDword("IMAPPort", 1993));
  ASSERT_TRUE(store.SetString("IMAPUserName", "stored@example.org"));
  ASSERT_TRUE(store.SetString("IMAPFolder", "Archive"));
  const TargetCase cases[] = {
      {"no URL: all stored", "", std::nullopt, "Mail.Example.org", 1993, false,
       "stored@example.org", "Archive"},
      {"the stored server named again keeps its port", "imaps://mail.example.org", std::nullopt,
       "mail.example.org", 1993, false, "stored@example.org", "Archive"},
      {"another security on the stored server: the standard port", "imap://mail.example.org",
       std::nullopt, "mail.example.org", 143, true, "stored@example.org", "Archive"},
      {"another server: the standard port", "imaps://other.test/", std::nullopt, "other.test", 993,
       false, "stored@example.org", "Archive"},
      {"port, folder and --user given", "imaps://other.test:10993/INBOX", "me@other.test",
       "other.test", 10993, false, "me@other.test", "INBOX"},
      {"scheme in capitals", "IMAP://other.test/INBOX", std::nullopt, "other.test", 143, true,
       "stored@example.org", "INBOX"},
      {"percent-encoded UTF-8 with blanks", "imaps://other.test/Bo%C3%AEte%20d%27envoi",
       std::nullopt, "other.test", 993, false, "stored@example.org", "Bo\xc3\xaete d'envoi"},
      {"a hierarchy, a trailing slash dropped", "imaps://other.test/%5BGmail%5D/All%20Mail/",
       std::nullopt, "other.test", 993, false, "stored@example.org", "[Gmail]/All Mail"},
      {"the user in the URL", "imaps://joe%40other.test@other.test", std::nullopt, "other.test",
       993, false, "joe@other.test", "Archive"},
      {"--user over the URL's user", "imaps://joe@other.test", "ann", "other.test", 993, false,
       "ann", "Archive"},
      {"an IPv6 address", "imap://[::1]:1143/x", std::nullopt, "::1", 1143, true,
       "stored@example.org", "x"},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = dtlcli::ResolveImapTarget(c.url, c.user, store);
    ASSERT_TRUE(std::holds_alternative<dtlcli::ImapTarget>(got)) << std::get<std::string>(got);
    const auto& t = std::get<dtlcli::ImapTarget>(got);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.startTls, c.startTls);
    EXPECT_EQ(t.user, c.login);
    EXPECT_EQ(t.folder, c.folder);
  }
}

TEST(ImapTarget, WhatCannotNameAServerFolderOrUserIsRefusedWithTheReason) {
  dtltest::TempDir dir;
  dtl::SettingsStore empty(dir / "empty.reg");
  dtl::SettingsStore stored(dir / "stored.reg");
  ASSERT_TRUE(stored.SetString("IMAPUserName", "u"));
  const struct {
    const char* url;
    const dtl::SettingsStore& settings;
    const char* says;
  } cases[] = {
      {"http://mail.example.org/", stored, "--imap takes imaps://HOST"},
      {"imapx://mail.example.org/", stored, "--imap takes imaps://HOST"},
      {"mail.example.org", stored, "--imap takes imaps://HOST"},
      {"imaps://", stored, "--imap takes imaps://HOST"},
      {"imaps://h.test/INBOX?x=1", stored, "--imap takes imaps://HOST"},
      {"imaps://h.test/INBOX#top", stored, "--imap takes imaps://HOST"},
      {"imaps://h.test:99999/", stored, "--imap takes imaps://HOST"},
      {"imaps://u:hunter2@h.test/", stored, "passwords are never taken from the command line"},
      {"imaps://h.test/a%00b", stored, "does not decode to a name"},
      {"", empty, "no IMAP server is set"},
      {"imaps://h.test/", empty, "no IMAP user name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = dtlcli::ResolveImapTarget(c.url, std::nullopt, c.settings);
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_NE(std::get<std::string>(got).find(c.says), std::string::npos)
        << std::get<std::string>(got);
    EXPECT_EQ(std::get<std::string>(got).find("hunter2"), std::string::npos);
  }
}

// ---- usage, before any connection ----

TEST(FetchImapUsage, BadUsageExitsTwoBeforeAnyConnection) {
  dtltest::TempDir home;
  dtltest::WriteFileText(home / "pw", "x\n");
  const std::string pw = ShellQuote((home / "pw").string());
  const std::string env = "XDG_CONFIG_HOME=" + ShellQuote(home.path().string());
  // Port 1 on loopback answers nobody: a case that got as far as connecting would fail with 1.
  const std::string at = "--imap imaps://127.0.0.1:1/INBOX --user u --login-password-file " + pw;
  const struct {
    std::string args;
    const char* says;
  } cases[] = {
      {at, "--out is required"},
      {at + " --list --jobs 0", "--jobs must be a whole number from 1 to 16"},
      {at + " --list --jobs 17", "--jobs must be a whole number from 1 to 16"},
      {at + " --list --jobs four", "--jobs must be a whole number from 1 to 16"},
      {at + " --list --page-url http://mail.yahoo.com/", "--page-url is for web-mail pages"},
      {at + " --list --cookie-stdin", "--cookie-stdin is for web-mail pages"},
      {at + " --list --http-user joe", "--http-user is for web-mail pages"},
      {at + " --list --login-password hunter2",
       "the login password is never taken from the command line"},
      {at + " --list --login-password=hunter2",
       "the login password is never taken from the command line"},
      {at + " --list --password hunter2", "never taken from the command line"},
      {at + " --out . --overwrite --skip-existing", "--overwrite and --skip-existing exclude"},
      {"--imap --out=. --list", "unknown argument --out=."},
      {"--imap imaps://h.test/ --user u --list", "no IMAP password; give --login-password-file"},
      {"--imap imaps://u:hunter2@h.test/ --list", "never taken from the command line"},
      {"--imap --list --user u --login-password-file " + pw, "no IMAP server is set"},
      {"--imap ftp://h.test/ --list", "--imap takes imaps://HOST"},
      // Without --imap the mailbox options are said to need it.
      {"--page-url http://mail.yahoo.com/ --cookie-stdin --list --jobs 2",
       "--jobs goes with --imap"},
      {"--page-url http://mail.yahoo.com/ --cookie-stdin --list --user u",
       "--user goes with --imap"},
      {"--list", "--page-url is required (or --imap for a mailbox)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto r = dtltest::RunDtl("fetch " + c.args, "", env, home.path());
    EXPECT_EQ(r.status, 2) << r.all();
    EXPECT_EQ(r.err.rfind("dtl fetch: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.all().find("hunter2"), std::string::npos) << r.all();
    EXPECT_EQ(r.out, "");
  }
}

// ---- against Postfix and Dovecot ----

class FetchImapMail : public dtltest::MailSystemCase {
 protected:
  void SetUp() override {
    MailSystemCase::SetUp();
    if (Stopped()) return;
    dtltest::WriteFileText(dir_ / "wrong-login", "not the password\n");
    StartMailWithSmtpLogin(60);
  }

  std::string Imaps(const std::string& folder = "") const {
    return "imaps://" + MailSystem::host() + ":" + std::to_string(mail_->imapsPort()) + "/" +
           folder;
  }
  // The login options for the fixture's mailbox.
  std::string Login() const {
    return " --user " + ShellQuote(MailSystem::login()) + " --login-password-file " +
           Quoted("login");
  }

  // Writes `size` random bytes as `name`, mails it in segments of 100000 bytes and waits until
  // the mailbox holds `mailsAfter` mails.
  std::vector<uint8_t> SendFile(const std::string& name, size_t size, int seed, size_t mailsAfter,
                                const std::string& more = "") {
    auto bytes = dtltest::RandomBytes(size, seed);
    fs::create_directories(dir_ / "src");
    dtltest::WriteFileBytes(dir_ / "src" / name, bytes);
    auto r = Dtl("send " + ShellQuote((dir_ / "src" / name).string()) + " --to " +
                 MailSystem::address() + " --method smtp --segment-size 100000 --password-file " +
                 Quoted("pw") + more);
    EXPECT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(mail_->ReadMailbox(mailsAfter).size(), mailsAfter);
    return bytes;
  }

  // Runs Python against the mailbox and fails the test on a complaint.
  std::string Imap(const std::string& body, const std::vector<std::string>& args = {}) {
    auto r = mail_->RunImap(body, args);
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
  }
};

// Two files sent through Postfix come back over implicit TLS (URL and options) and over
// STARTTLS (every detail from the stored settings), from INBOX and from a folder whose name
// has blanks and non-ASCII; a wrong login, a CA that did not sign the server's certificate and
// a folder that is not there each end the run at once with exit 1 and a clear message.
TEST_F(FetchImapMail, SentFilesComeBackByteForByteAndFailuresEndAtOnce) {
  const auto movie = SendFile("movie.avi", 250000, 21, 3);
  const auto notes = SendFile("notes.txt", 150000, 22, 5);
  const std::string folder = "Bo\xc3\xaete d'envoi \xe5\x8f\xb0\xe5\x8c\x97";
  // The same mails copied into the folder (read-write here: the copy is this test's doing).
  Imap(
      "m.create(mbox(args[0]))\n"
      "m.select('INBOX')\n"
      "assert m.copy('1:*', mbox(args[0]))[0] == 'OK'\n",
      {folder});

  Config("IMAPServer", MailSystem::host());
  Config("IMAPPort", std::to_string(mail_->imapPort()));
  Config("IMAPSecurity", "1");
  Config("IMAPUserName", MailSystem::login());
  auto r = Dtl("config set IMAPPass --password-file " + Quoted("login"));
  ASSERT_EQ(r.status, 0) << r.all();

  struct Case {
    const char* name;
    std::string args;
  } cases[] = {
      {"implicit TLS, all from the URL and options", "--imap " + Imaps("INBOX") + Login()},
      {"STARTTLS, all from the settings", "--imap"},
      {"a folder with blanks and non-ASCII, percent-encoded",
       "--imap " + Imaps("Bo%C3%AEte%20d%27envoi%20%E5%8F%B0%E5%8C%97") + Login() + " --jobs 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dtltest::TempDir out;
    r = Dtl("fetch " + c.args + " --out " + ShellQuote(out.path().string()) + " --password-file " +
            Quoted("pw"));
    ASSERT_EQ(r.status, 0) << r.all();
    EXPECT_EQ(dtltest::ReadFileBytes(out / "movie.avi"), movie);
    EXPECT_EQ(dtltest::ReadFileBytes(out / "notes.txt"), notes);
    // Each rebuilt file's path on its own line, nothing else on standard output.
    const std::string a = (out / "movie.avi").string() + "\n",
                      b = (out / "notes.txt").string() + "\n";
    EXPECT_TRUE(r.out == a + b || r.out == b + a) << r.out;
    EXPECT_EQ(r.all().find(MailSystem::password()), std::string::npos);
  }

  // Nothing in the mailbox changed: no mail is marked seen.
  EXPECT_EQ(Imap("m.select('INBOX', readonly=True)\n"
                 "print(m.search(None, 'SEEN')[1][0].decode() or 'none')\n"),
            "none\n");

  const struct {
    const char* name;
    std::string args, env;
    const char* says;
  } failures[] = {
      {"wrong login password",
       "--imap " + Imaps() + " --user " + ShellQuote(MailSystem::login()) +
           " --login-password-file " + Quoted("wrong-login"),
       "", "refused the login for"},
      {"wrong login password over STARTTLS",
       "--imap --login-password-file " + Quoted("wrong-login"), "", "refused the login for"},
      // The system's bundle never signed the test certificate.
      {"untrusted certificate", "--imap " + Imaps() + Login(),
       "DTL_CA_FILE=/etc/ssl/certs/ca-certificates.crt", "DTL_CA_FILE"},
      {"missing folder", "--imap " + Imaps("No%20such%20folder") + Login(), "", "No such folder"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    dtltest::TempDir out;
    const auto started = std::chrono::steady_clock::now();
    r = Dtl("fetch " + f.args + " --out " + ShellQuote(out.path().string()), f.env);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 1) << r.all();
    EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.all().find("not the password"), std::string::npos);
    EXPECT_EQ(r.all().find(MailSystem::password()), std::string::npos);
    // One answer, no retries: well within the first back-off's minute.
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
}

// A segment mail lost on the way: the listing says which number is missing, the fetch does not
// call the file rebuilt, and after `dtl send --segments` re-sends that number the fetch rebuilds
// it, keeping the segments it already has.
TEST_F(FetchImapMail, AMissingSegmentIsListedResentWithSegmentsAndThenRebuilt) {
  const auto data = SendFile("data.bin", 450000, 23, 5);  // dtl, 001 ... 004
  Imap(
      "m.select('INBOX')\n"
      "for num in m.search(None, 'ALL')[1][0].split():\n"
      "    msg = email.message_from_bytes(m.fetch(num, '(BODY.PEEK[])')[1][0][1])\n"
      "    if any(p.get_filename() == args[0] for p in msg.walk()):\n"
      "        m.store(num, '+FLAGS', '\\\\Deleted')\n"
      "m.expunge()\n",
      {"data.bin.002.doc"});
  ASSERT_EQ(mail_->ReadMailbox(4).size(), 4u);

  const std::string imap = "fetch --imap " + Imaps() + Login();
  auto r = Dtl(imap + " --list");
  ASSERT_EQ(r.status, 0) << "a listing is not a failure when something is missing\n" << r.all();
  EXPECT_NE(r.out.find("data.bin\n  descriptor: present\n  segments: 1,3-4\n  missing: 2\n"),
            std::string::npos)
      << r.out;

  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  r = Dtl(imap + " --out " + ShellQuote(out.string()) + " --password-file " + Quoted("pw"));
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_EQ(r.out, "") << "an incomplete file is not reported rebuilt";
  EXPECT_FALSE(fs::exists(out / "data.bin"));

  r = Dtl("send " + ShellQuote((dir_ / "src" / "data.bin").string()) + " --to " +
          MailSystem::address() + " --method smtp --segment-size 100000 --password-file " +
          Quoted("pw") + " --segments 2");
  ASSERT_EQ(r.status, 0) << r.all();
  ASSERT_EQ(mail_->ReadMailbox(5).size(), 5u);
  r = Dtl(imap + " --list");
  EXPECT_NE(r.out.find("data.bin\n  descriptor: present\n  segments: 1-4\n  missing: none seen\n"),
            std::string::npos)
      << r.out;

  // The incomplete run left an ".incomplete" file, not the file's name: nothing to replace.
  r = Dtl(imap + " --out " + ShellQuote(out.string()) + " --password-file " + Quoted("pw"));
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.out, (out / "data.bin").string() + "\n");
  EXPECT_EQ(dtltest::ReadFileBytes(out / "data.bin"), data);
  EXPECT_NE(r.err.find("1 segment(s) downloaded, 4 kept"), std::string::npos) << r.err;

  // The rebuilt file is there now: the web-mail fetch's rules for a name that is taken.
  const struct {
    const char* flag;
    int status;
    bool reported;
    const char* said;
  } again[] = {
      {"", 1, false,
       "data.bin exists; give --overwrite to replace it or --skip-existing to keep it"},
      {"--skip-existing", 0, false, "0 segment(s) downloaded, 5 kept"},
      {"--overwrite", 0, true, "5 segment(s) downloaded, 0 kept"},
  };
  for (const auto& c : again) {
    SCOPED_TRACE(c.flag);
    r = Dtl(imap + " " + c.flag + " --out " + ShellQuote(out.string()) + " --password-file " +
            Quoted("pw"));
    EXPECT_EQ(r.status, c.status) << r.all();
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.reported ? (out / "data.bin").string() + "\n" : "");
    EXPECT_EQ(dtltest::ReadFileBytes(out / "data.bin"), data);
  }
}

// Recovery data for a file sent without it: its segments as a receive saves them (fetched
// with --no-merge), recovery files made over them as the sender makes them, mailed by APPEND
// with ".doc" appended to each attachment's name. `lost` segment mails are then deleted and
// only the first `mailed` recovery files go in.
TEST_F(FetchImapMail, LostSegmentsAreRepairedFromRecoveryMailsAndReportedOrTheShortfallSaid) {
  const auto data = SendFile("rep.bin", 450000, 24, 5);  // dtl, 001 ... 004
  const std::string imap = "fetch --imap " + Imaps() + Login();
  const fs::path sender = dir_ / "sender";
  fs::create_directories(sender);
  auto r = Dtl(imap + " --no-merge --out " + ShellQuote(sender.string()) + " --password-file " +
               Quoted("pw"));
  ASSERT_EQ(r.status, 0) << r.all();
  auto made = dtl::MakeSegmentRecovery(
      sender, {"rep.bin.dtl", "rep.bin.001", "rep.bin.002", "rep.bin.003", "rep.bin.004"},
      "rep.bin", 40);
  ASSERT_TRUE(made.ok()) << made.error().message;
  ASSERT_EQ(*made, (std::vector<std::string>{"rep.bin.par2", "rep.bin.vol00+01.par2",
                                             "rep.bin.vol01+01.par2"}));
  const auto mailRecovery = [&](size_t count) {
    std::vector<std::string> args;
    for (size_t i = 0; i < count; ++i) {
      args.push_back((*made)[i] + ".doc");
      args.push_back((sender / (*made)[i]).string());
    }
    Imap(
        "from email.message import EmailMessage\n"
        "for name, path in zip(args[0::2], args[1::2]):\n"
        "    msg = EmailMessage()\n"
        "    msg['Subject'] = 'Recovery ' + name\n"
        "    msg['From'] = 'sender@mail.test'\n"
        "    msg.set_content('Recovery data.')\n"
        "    msg.add_attachment(open(path, 'rb').read(), maintype='application',\n"
        "                       subtype='msword', filename=name)\n"
        "    raw = msg.as_bytes().replace(b'\\r\\n', b'\\n').replace(b'\\n', b'\\r\\n')\n"
        "    assert m.append('INBOX', None, None, raw)[0] == 'OK'\n",
        args);
  };
  const auto deleteMails = [&](const std::vector<std::string>& names) {
    Imap(
        "m.select('INBOX')\n"
        "for num in m.search(None, 'ALL')[1][0].split():\n"
        "    msg = email.message_from_bytes(m.fetch(num, '(BODY.PEEK[])')[1][0][1])\n"
        "    if any(p.get_filename() in args for p in msg.walk()):\n"
        "        m.store(num, '+FLAGS', '\\\\Deleted')\n"
        "m.expunge()\n",
        names);
  };
  deleteMails({"rep.bin.002.doc", "rep.bin.003.doc"});
  mailRecovery(3);

  r = Dtl(imap + " --list");
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_NE(r.out.find("rep.bin\n  descriptor: present\n  segments: 1,4\n  missing: 2-3\n"
                       "  recovery: 2 blocks\n"),
            std::string::npos)
      << r.out;

  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  r = Dtl(imap + " --out " + ShellQuote(out.string()) + " --password-file " + Quoted("pw"));
  ASSERT_EQ(r.status, 0) << r.all();
  EXPECT_EQ(r.out, (out / "rep.bin").string() + "\n");
  EXPECT_EQ(dtltest::ReadFileBytes(out / "rep.bin"), data);
  EXPECT_NE(r.err.find("dtl fetch: repaired rep.bin.002, rep.bin.003 from the recovery data\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("6 segment(s) downloaded"), std::string::npos) << r.err;

  // One recovery block for two lost segments: the merge's own words, exit 1, and nothing under
  // the file's name.
  deleteMails({"rep.bin.vol01+01.par2.doc"});
  r = Dtl(imap + " --list");
  EXPECT_NE(r.out.find("  missing: 2-3\n  recovery: 1 block\n"), std::string::npos) << r.out;
  const fs::path short_ = dir_ / "short";
  fs::create_directories(short_);
  r = Dtl(imap + " --out " + ShellQuote(short_.string()) + " --password-file " + Quoted("pw"));
  EXPECT_EQ(r.status, 1) << r.all();
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("more recovery block"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("repaired"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(short_ / "rep.bin"));

  // The descriptor's mail lost too, its recovery file there: no "descriptor is not in" line,
  // the merge rebuilds the descriptor from the recovery data.
  mailRecovery(3);
  deleteMails({"rep.bin.dtl.doc"});
  r = Dtl(imap + " --list");
  EXPECT_NE(r.out.find("rep.bin\n  descriptor: missing\n  segments: 1,4\n  missing: dtl,2-3\n"
                       "  recovery: 2 blocks\n"),
            std::string::npos)
      << "a recovery file mailed twice is counted once\n"
      << r.out;
  const fs::path lost = dir_ / "lost";
  fs::create_directories(lost);
  r = Dtl(imap + " --out " + ShellQuote(lost.string()) + " --password-file " + Quoted("pw"));
  EXPECT_EQ(r.status, 1) << "three lost, two blocks\n" << r.all();
  EXPECT_EQ(r.err.find("cannot be rebuilt: its descriptor"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("more recovery block"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(lost / "rep.bin"));
}

// True when `folder` holds a file the receive writes before it is whole.
bool HasPartial(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(".dtl-receive-", 0) == 0) return true;
  return false;
}

// Ctrl-C in the middle of a segment: the run ends with exit 1 and "stopped", the segment in
// progress is gone, and nothing is merged.
TEST_F(FetchImapMail, CtrlCStopsTheDownloadAndLeavesNoPartialFile) {
  // Three segments of 10,000,000 bytes put in by APPEND (Postfix's size limit is lower).
  const fs::path split = dir_ / "split";
  fs::create_directories(split);
  dtltest::WriteFileBytes(dir_ / "big.bin", dtltest::RandomBytes(30000000, 24));
  auto r = Dtl("split " + Quoted("big.bin") + " " + ShellQuote(split.string()) +
               " --segment-size 10000000");
  ASSERT_EQ(r.status, 0) << r.all();
  std::vector<std::string> paths;
  for (const auto& e : fs::directory_iterator(split)) paths.push_back(e.path().string());
  ASSERT_EQ(paths.size(), 3u);
  Imap(
      "for path in args:\n"
      "    msg = EmailMessage()\n"
      "    msg['Subject'], msg['From'], msg['To'] = 'big', 'a@mail.test', 'b@mail.test'\n"
      "    msg.set_content('.')\n"
      "    msg.add_attachment(open(path, 'rb').read(), maintype='application',\n"
      "                       subtype='octet-stream', filename=path.rsplit('/', 1)[1])\n"
      "    assert m.append('INBOX', None, None, msg.as_bytes())[0] == 'OK'\n",
      paths);

  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  const std::string command = "DTL_CA_FILE=" + ShellQuote(mail_->caFile()) + " exec " +
                              ShellQuote(dtltest::DtlPath()) + " fetch --imap " + Imaps() +
                              Login() + " --jobs 1 --out " + ShellQuote(out.string()) + " >" +
                              Quoted("stdout") + " 2>" + Quoted("stderr");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Interrupted as soon as the first segment is on its way to disk.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool exited = false;
  while (!HasPartial(out) && std::chrono::steady_clock::now() < deadline)
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  ASSERT_FALSE(exited) << "the fetch ended before a segment was under way\n"
                       << dtltest::ReadFileText(dir_ / "stderr");
  kill(pid, SIGINT);
  const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > stopBy) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "Ctrl-C did not end the fetch";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string err = dtltest::ReadFileText(dir_ / "stderr");
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_NE(err.find("dtl fetch: stopped"), std::string::npos) << err;
  EXPECT_EQ(dtltest::ReadFileText(dir_ / "stdout"), "");
  EXPECT_FALSE(HasPartial(out));
  EXPECT_FALSE(fs::exists(out / "big.bin"));
}

}  // namespace
