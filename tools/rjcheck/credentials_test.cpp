#include "credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace rjcheck {
namespace {

TEST(RjcheckCredentialsTest, OnlyThePasswordIsOverwrittenInPlace) {
  struct Row {
    std::string url;
    std::string after;  // the argument as the process list shows it afterwards
    bool scrubbed;
  };
  for (const Row& r : std::vector<Row>{
           {"http://siteuser:S3cretPw@intranet/kalvenix/",
            "http://siteuser:********@intranet/kalvenix/", true},
           // The host part ends at its last "@": an "@" in the password is the password's.
           {"http://u:p@ss@intranet/", "http://u:****@intranet/", true},
           // Only the first ":" separates the user: the rest is password.
           {"https://u:a:b@intranet:8443/k/", "https://u:***@intranet:8443/k/", true},
           {"u:pw@intranet/", "u:**@intranet/", true},
           {"http://u:pw@intranet", "http://u:**@intranet", true},
           // A "/" in the password is the password's: the user information
           // ends at the last "@" before the first "/" after its first "@".
           {"http://u:Kx7/pQ2@host/x", "http://u:*******@host/x", true},
           {"http://u:Kx7/p@Q2@host/x@y/", "http://u:********@host/x@y/", true},
           {"http://u:pw@host/k/qzsync.php?prikaz=4&httphost=a@b",
            "http://u:**@host/k/qzsync.php?prikaz=4&httphost=a@b", true},
           // No password, or none in the host part: nothing to hide.
           {"http://siteuser@intranet/", "http://siteuser@intranet/", false},
           {"http://siteuser:@intranet/", "http://siteuser:@intranet/", false},
           // An "@" in a path reads as the end of user information, as the
           // service reads it: hidden when in doubt.
           {"http://intranet/~user:pw@dept/", "http://intranet/~user:**@dept/", true},
           {"http://intranet/k/qzsync.php?h=a:b@c", "http://intranet/k/qzsync.php?h=a:b@c", false},
           {"http://intranet/", "http://intranet/", false},
           {"", "", false},
       }) {
    SCOPED_TRACE(r.url);
    std::vector<char> arg(r.url.begin(), r.url.end());
    arg.push_back('\0');
    arg.push_back('X');  // the next argument's first byte: never touched
    EXPECT_EQ(ScrubPassword(arg.data()), r.scrubbed);
    EXPECT_EQ(std::string(arg.data()), r.after);
    EXPECT_EQ(arg.size(), r.url.size() + 2);
    EXPECT_EQ(arg.back(), 'X');
  }
}

TEST(RjcheckCredentialsTest, CredentialsJoinTheUrlWhereTheServiceTakesThem) {
  EXPECT_EQ(WithCredentials("http://intranet/kalvenix/", "u:pw"), "http://u:pw@intranet/kalvenix/");
  EXPECT_EQ(WithCredentials("intranet:8080/", "u"), "u@intranet:8080/");
  EXPECT_EQ(WithCredentials("https://intranet", "u:p@ss"), "https://u:p@ss@intranet");
  EXPECT_TRUE(HasUserInfo("http://u@intranet/"));
  EXPECT_TRUE(HasUserInfo("http://:pw@intranet/"));
  EXPECT_TRUE(HasUserInfo("http://intranet/~u@dept/"));  // an "@" in a path reads as one
  EXPECT_FALSE(HasUserInfo("http://intranet/k/?h=u@dept"));
  EXPECT_EQ(WithCredentials("http://intranet/", "u:Kx7/pQ2"), "http://u:Kx7/pQ2@intranet/");
  EXPECT_FALSE(HasUserInfo("http://intranet"));

  struct Row {
    std::string credentials;
    std::string fault;  // "" when they can join
  };
  for (const Row& r : std::vector<Row>{
           {"u:pw", ""},
           {"u", ""},
           {"u:p@ss w:rd", ""},
           {"u:p/w", ""},
           {"u:p?w", "they hold a \"?\", which would begin the URL's query"},
           {"u:pw\r\nX-Injected: yes", "they hold the control byte 0x0D"},
           {std::string("u:p\0w", 5), "they hold the control byte 0x00"},
           {"u:pw\x7F", "they hold the control byte 0x7F"},
           {"", "the user name is empty"},
           {":pw", "the user name is empty"},
       }) {
    SCOPED_TRACE(r.credentials);
    EXPECT_EQ(CredentialsFault(r.credentials), r.fault);
  }
}

TEST(RjcheckCredentialsTest, TheFilesFirstLineIsRead) {
  rjlink::testing::TempDir dir;
  struct Row {
    std::string bytes;
    std::string line;
  };
  for (const Row& r : std::vector<Row>{
           {"u:pw\n", "u:pw"},
           {"u:pw\r\nsecond line\n", "u:pw"},
           {"u:pw", "u:pw"},
           {"u:p w \n", "u:p w "},
           {"", ""},
       }) {
    SCOPED_TRACE(r.bytes);
    std::string path = dir.Join("credentials");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << r.bytes;
    EXPECT_EQ(ReadCredentialsFile(path), r.line);
  }
  EXPECT_THROW(ReadCredentialsFile(dir.Join("missing")), std::runtime_error);
}

}  // namespace
}  // namespace rjcheck
