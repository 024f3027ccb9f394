// The rules that turn what the user chose into what a send does: the specified road unchanged,
// secure defaults on the new roads, checks that imply encryption, and the CA file read up front.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tls/TlsPolicy.h"

namespace larkpost {
namespace {

// A pin of 64 hex digits, the length of a SHA-256 fingerprint written in hex.
const std::string kPin(64, 'a');

TEST(TlsPolicy, ModesVerificationAndPortsFromWhatWasChosen) {
    // Mode and Verify use -1 for "not chosen". As the case names show, modes 0 to 3 stand for
    // NONE, IMPLICIT, REQUIRED and AUTO.
    struct Case {
        const char* name;
        int mode;
        int port;
        int verify;
        const char* caFile;
        std::string pin;
        TLpUseTLS wantMode;
        bool wantVerify;
        int wantPort;
        const char* description;
    };
    // The cases trace these rules. With no mode chosen, port 465 becomes IMPLICIT with
    // verification. IMPLICIT moves port 25 to 465 but keeps other ports. Any check (Verify 1, a CA
    // file or a pin) turns AUTO into REQUIRED. A pin replaces chain verification, and Verify 0
    // cancels a CA file.
    const Case cases[] = {
        {"nothing chosen: as it always was", -1, 25, -1, "", "", utUseExplicitTLS, false, 25,
         "AUTO; certificate not verified"},
        {"AUTO chosen", 3, 587, -1, "", "", utUseExplicitTLS, false, 587,
         "AUTO; certificate not verified"},
        {"NONE chosen", 0, 25, -1, "", "", utNoTLSSupport, false, 25, "NONE; nothing encrypted"},
        {"NONE with verification off", 0, 25, 0, "", "", utNoTLSSupport, false, 25,
         "NONE; nothing encrypted"},
        {"port 465, nothing chosen", -1, 465, -1, "", "", utUseImplicitTLS, true, 465,
         "IMPLICIT (port 465); certificate verified against the system's authorities (the "
         "default of this mode)"},
        {"REQUIRED verifies", 2, 587, -1, "", "", utUseRequireTLS, true, 587,
         "REQUIRED; certificate verified against the system's authorities (the default of this "
         "mode)"},
        {"IMPLICIT verifies and leaves port 25", 1, 25, -1, "", "", utUseImplicitTLS, true, 465,
         "IMPLICIT; certificate verified against the system's authorities (the default of this "
         "mode)"},
        {"IMPLICIT keeps another port", 1, 2465, -1, "", "", utUseImplicitTLS, true, 2465,
         "IMPLICIT; certificate verified against the system's authorities (the default of this "
         "mode)"},
        {"REQUIRED, verification off", 2, 587, 0, "", "", utUseRequireTLS, false, 587,
         "REQUIRED; certificate not verified"},
        {"port 465, verification off", -1, 465, 0, "", "", utUseImplicitTLS, false, 465,
         "IMPLICIT (port 465); certificate not verified"},
        {"REQUIRED, pinned: the pin alone decides", 2, 587, -1, "", kPin, utUseRequireTLS, false,
         587, "REQUIRED; certificate pinned by its SHA-256 fingerprint"},
        {"verification under AUTO requires STARTTLS", -1, 25, 1, "", "", utUseRequireTLS, true,
         25,
         "REQUIRED (a certificate check needs encryption); certificate verified against the "
         "system's authorities"},
        {"a CA file under AUTO", 3, 25, -1, "/ca.pem", "", utUseRequireTLS, true, 25,
         "REQUIRED (a certificate check needs encryption); certificate verified against the "
         "authorities of /ca.pem"},
        {"a pin under AUTO", -1, 587, -1, "", kPin, utUseRequireTLS, false, 587,
         "REQUIRED (a certificate check needs encryption); certificate pinned by its SHA-256 "
         "fingerprint"},
        {"a CA file with verification off is no check", -1, 25, 0, "/ca.pem", "",
         utUseExplicitTLS, false, 25, "AUTO; certificate not verified"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLpTlsRequest r;
        r.Host = "mail.example.test";
        r.Mode = c.mode;
        r.Port = c.port;
        r.Verify = c.verify;
        r.CAFile = c.caFile;
        r.Fingerprint = c.pin;
        // The same request is both resolved and described, so the text shown to the user always
        // matches the policy actually applied.
        const TLpTlsPolicy p = ResolveTlsPolicy(r);
        EXPECT_EQ(p.Mode, c.wantMode);
        EXPECT_EQ(p.Verify, c.wantVerify);
        EXPECT_EQ(p.Port, c.wantPort);
        // The CA file is kept only while verification is on; otherwise the policy carries an empty
        // string.
        EXPECT_EQ(p.CAFile, c.wantVerify ? std::string(c.caFile) : std::string());
        EXPECT_EQ(DescribeTlsPolicy(p), c.description);
    }
}

TEST(TlsPolicy, ACheckUnderNoneIsASettingError) {
    // Verify 1 without a CA file, and an unset Verify with a CA file, both count as checks, so
    // NONE must reject both.
    for (int verify : {1, -1}) {
        TLpTlsRequest r;
        r.Host = "relay.example.test";
        r.Mode = utNoTLSSupport;
        r.Verify = verify;
        r.CAFile = verify == 1 ? "" : "/ca.pem";
        try {
            ResolveTlsPolicy(r);
            ADD_FAILURE() << "no error";
        } catch (const ELpTlsSettingError& e) {
            EXPECT_STREQ(e.what(),
                         "Connection security NONE for relay.example.test cannot carry the "
                         "certificate check asked for (/VERIFY, /CAFILE or /FINGERPRINT): choose "
                         "/TLS REQUIRED or IMPLICIT, or drop the check.");
        }
    }
}

TEST(TlsPolicy, ACAFileThatCannotBeLoadedIsNamed) {
    // ::testing::TempDir() ends in a path separator, so file names are appended directly.
    const std::string dir = ::testing::TempDir();
    const std::string missing = dir + "larkpost-no-such-ca.pem";
    const std::string garbage = dir + "larkpost-garbage-ca.pem";
    // Removing the file first makes sure the missing case really has no file behind it.
    std::remove(missing.c_str());
    if (FILE* f = std::fopen(garbage.c_str(), "w")) {
        std::fputs("not a certificate\n", f);
        std::fclose(f);
    }
    // Each case fails in a different way: a file that does not exist, a file with no PEM
    // certificate in it, and a folder. The expected message names the path and the cause.
    const struct {
        std::string file;
        std::string message;
    } cases[] = {
        {missing, "Could not load the CA file " + missing + ": No such file or directory."},
        {garbage,
         "Could not load the CA file " + garbage + ": no PEM certificate could be read from it."},
        {dir, "Could not load the CA file " + dir + ": it is a folder, not a file."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        try {
            CheckCAFile(c.file);
            ADD_FAILURE() << "no error";
        } catch (const ELpTlsSettingError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
    // The garbage file is removed here because it lives in the shared temporary directory, not a
    // per-test one.
    std::remove(garbage.c_str());
    // A readable PEM certificate passes.
    CheckCAFile(LARKPOST_TEST_DATA_DIR "/ca-only-for-loading.pem");
}

}  // namespace
}  // namespace larkpost
