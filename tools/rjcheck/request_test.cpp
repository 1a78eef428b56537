#include "request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.h"

namespace rjcheck {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(RjcheckUrlTest, UserInformationIsNeverShown) {
  struct Row {
    std::string url;
    std::string shown;
  };
  for (const Row& r : std::vector<Row>{
           {"http://siteuser:S3cretPw@intranet/kalvenix/", "http://***@intranet/kalvenix/"},
           {"https://siteuser@intranet:8443/k/qzsync.php?prikaz=4",
            "https://***@intranet:8443/k/qzsync.php?prikaz=4"},
           {"http://u:p@ss@intranet/", "http://***@intranet/"},
           {"siteuser:S3cretPw@intranet/", "***@intranet/"},
           {"http://siteuser:S3cretPw@intranet:port", "http://***@intranet:port"},
           {"http://u:Kx7/pQ2@intranet/kalvenix/", "http://***@intranet/kalvenix/"},
           {"http://u:Kx7/p@Q2@intranet/x@y/", "http://***@intranet/x@y/"},
           {"http://intranet/k/qzsync.php?prikaz=4&httphost=a@b",
            "http://intranet/k/qzsync.php?prikaz=4&httphost=a@b"},
           // An "@" in a path reads as the end of user information, as the
           // service reads it: hidden when in doubt.
           {"http://intranet/~user@dept/", "http://***@dept/"},
           {"http://intranet/", "http://intranet/"},
           {"", ""},
       }) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(HideUserInfo(r.url), r.shown);
  }
  const std::string url = "http://siteuser:S3cretPw@intranet:80x/";
  EXPECT_EQ(HideSecretsOf(url, "Port number ended with 'x' for siteuser:S3cretPw, S3cretPw"),
            "Port number ended with 'x' for ***, ***");
  EXPECT_EQ(HideSecretsOf(url, "siteuser left"), "*** left");
  EXPECT_EQ(HideSecretsOf("http://intranet/", "nothing to hide"), "nothing to hide");
}

TEST(RjcheckUrlTest, APathWithoutItsSlashIsWarnedWithWhatIsAskedFor) {
  std::optional<Warning> w = UrlPathWarning("http://siteuser:S3cretPw@intranet/good");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->code, "url-path");
  EXPECT_EQ(w->line, 0);
  EXPECT_THAT(w->message, HasSubstr("asks for \"http://***@intranet/goodqzsync.php\""));
  EXPECT_THAT(w->message, Not(HasSubstr("S3cretPw")));
  EXPECT_TRUE(UrlPathWarning("http://intranet"));  // the script name joins the host
  EXPECT_FALSE(UrlPathWarning("http://intranet/good/"));
  EXPECT_FALSE(UrlPathWarning("http://intranet/"));
}

TEST(RjcheckUrlTest, AStatusOtherThan200IsWarned) {
  struct Row {
    bool replied;
    long status;
    std::string message;  // "" for no warning
  };
  for (const Row& r : std::vector<Row>{
           {true, 200, ""},
           {true, 404, "HTTP status 404, not 200"},
           {true, 500, "HTTP status 500, not 200"},
           {true, 204, "HTTP status 204, not 200"},
           {true, 0, "no HTTP status line"},
           {false, 0, ""},
       }) {
    SCOPED_TRACE(r.status);
    rjlink::testing::FakeEnv env;
    Verdict v =
        JudgeReply(ReplyKind::kChange, "tables unchanged since the last poll\r\n", false, env);
    v.url = "http://intranet/qzsync.php?prikaz=4";
    v.replied = r.replied;
    v.httpStatus = r.status;
    JudgeHttpStatus(v);
    if (r.message.empty()) {
      EXPECT_TRUE(v.warnings.empty());
      EXPECT_TRUE(Clean(v));
    } else {
      if (v.warnings.size() != 1u) {
        ADD_FAILURE() << v.warnings.size() << " warnings";
        continue;
      }
      EXPECT_EQ(v.warnings[0].code, "http-status");
      EXPECT_THAT(v.warnings[0].message, HasSubstr(r.message));
      EXPECT_FALSE(Clean(v));
    }
  }
}

}  // namespace
}  // namespace rjcheck
