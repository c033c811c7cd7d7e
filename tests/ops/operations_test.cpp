// Every device operation end to end: what reaches the board, what comes back into the caller's
// records, buffers and files, and the failures each reports with their status and text.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>

#include "ops_host.h"

namespace ops {
namespace {

using Codes = std::vector<uint8_t>;

// Fixture for the device-operation tests. It declares no host, api, recovery or plug of its own;
// those come from HostTest. Each test plugs its own board, calls one operation and checks three
// things: the command codes the board received after a mark taken just before the call, the status
// and text in msg, and the simulated board's state read through inspect.
class Operations : public HostTest {
protected:
    void SetUp() override
    {
        // Fresh input files go into the host's temporary folder before every test: a pattern
        // token, a pattern IFP block and a module image. The module image's firmware entry is what
        // downloadfwos provisions.
        tokenFile = host.tmp + "/token.bin";
        ifpFile = host.tmp + "/ifp.bin";
        imageFile = host.tmp + "/image.bin";
        writeFile(tokenFile, patternText(77, 1));
        writeFile(ifpFile, patternText(44, 2));
        writeFile(imageFile, moduleText({"xolmod", "rcipifwi"}, 5000, 3));
    }

    // Every API call takes the identifier as a C string; the pointer stays valid only while the
    // Board and its ident string live.
    const char* id(const Board& b) const { return b.ident.c_str(); }
    // Because the intermediate folders do not exist, creating a file at this path fails. Tests use
    // this to make an operation fail only after the board has already answered.
    std::string missingFolder(const char* name) const
    {
        return host.tmp + "/no/such/folder/" + name;
    }

    // Identifies the board with the record; the OEM platform id it reported.
    _oem_platform_id_t identify(const Board& b, _id_dev_ifp_emulation_t* record)
    {
        // deviceid is called with a 0 first argument and the caller's emulation record. The OEM id
        // is zero-initialised so a failed call still returns a defined value.
        _oem_platform_id_t oem{};
        _platform_id_t pid;
        _id_dev_flags_t flags;
        _image_error_values_t errors;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // returning void and this one returns the OEM id.
        EXPECT_EQ(
            api->deviceid(0, record, &oem, &pid, &flags, &errors, id(b), &msg, nullptr, nullptr),
            0u)
            << msg.text;
        return oem;
    }

    // Gives 0 for an empty list, so comparing against a command code fails cleanly instead of
    // calling back() on nothing.
    static uint8_t last(const Codes& codes) { return codes.empty() ? 0 : codes.back(); }

    // The board of most tests holding `bytes` in token slot `slot`.
    static XolDeviceState withToken(uint8_t slot, const std::string& bytes)
    {
        // Context 1 is the board state most tests start from; the cases below that use context 0
        // show that state needing a recovery-module download first.
        XolDeviceState st = boardState(1);
        st.tokens[slot] = toBytes(bytes);
        return st;
    }

    // Reads blocks of device `type` into the whole of `buffer`; `length` is what came back.
    unsigned long readBootMedia(const Board& b, unsigned char type, _content_addr_t addr,
                                std::string& buffer, size_t& length)
    {
        // length is in and out: it enters as the buffer's full size and comes back as the bytes
        // read, or as the size needed when the buffer is too small.
        length = buffer.size();
        return api->readbootmedia(recovery, type, 0, &addr, buffer.data(), &length, id(b), &msg,
                                  nullptr, nullptr);
    }

    const std::string token = patternText(300, 11);
    std::string tokenFile, ifpFile, imageFile;
    _error_msg_t msg{};
    size_t from = 0; // the board's command count before the call under test
};

TEST_F(Operations, TokenWrittenFromABufferIsKeptInItsSlot)
{
    // A fresh board with no token in slot 5 yet.
    Board& b = plug(boardState(1));
    const std::string token = patternText(300, 11);
    // The mark is taken after plugging, so the identification done on arrival is not counted in
    // the codes checked below.
    from = b.mark();
    EXPECT_EQ(
        api->writetoken(recovery, token.data(), token.size(), 5, id(b), &msg, nullptr, nullptr), 0u)
        << msg.text;
    // Every operation starts over, negotiates the protocol, and only then sends its own request;
    // most tests below check this same three-code shape.
    EXPECT_EQ(b.codesSince(from), (Codes{kStartOver, kSetProtocol, kWriteToken}));
    EXPECT_STREQ(msg.text, "Success");
    EXPECT_EQ(b.dev->inspect([](const XolDeviceState& s) { return s.tokens.at(5); }),
              toBytes(token));
}

// The board decides when an upload has enough: a token it takes in part, or an image whose head
// alone it takes, is a success with what it kept.
TEST_F(Operations, UploadsTheBoardEndsEarlySucceed)
{
    XolDeviceState st = boardState(1);
    // The step named enough is what ends each upload early in this test; the step before it takes
    // the first part of the data.
    const xolsim::UploadStep enough{0, false, true};
    // The token upload is scripted to take 64 bytes and the image upload 1000 bytes before the
    // board declares it has enough.
    st.uploadScript[kWriteToken] = {{64, false}, enough};
    st.uploadScript[kProvisionFwImage] = {{1000, false}, enough};
    Board& b = plug(st);
    const std::string token = patternText(100, 12);
    EXPECT_EQ(
        api->writetoken(recovery, token.data(), token.size(), 5, id(b), &msg, nullptr, nullptr), 0u)
        << msg.text;
    EXPECT_STREQ(msg.text, "Success");
    _prov_fw_image_cmd_flags_t flags{0};
    EXPECT_EQ(api->downloadfwos(recovery, imageFile.c_str(), &flags, nullptr, nullptr, id(b), &msg,
                                nullptr, nullptr),
              0u)
        << msg.text;
    EXPECT_STREQ(msg.text, "Success");
    const auto kept = b.dev->inspect([](const XolDeviceState& s) {
        return std::make_pair(s.tokens.count(5) ? s.tokens.at(5) : Bytes{},
                              s.firmwareImage ? s.firmwareImage->length : 0);
    });
    // Only the first 64 of the token's bytes are kept in slot 5, matching the first scripted step.
    EXPECT_EQ(kept.first, toBytes(token.substr(0, 64)));
    EXPECT_EQ(kept.second, 1000u);
}

TEST_F(Operations, TokenReadIntoABuffer)
{
    Board& b = plug(withToken(5, token));
    char buffer[512];
    size_t length = sizeof buffer;
    // The 512-byte buffer is large enough for the token, so the call copies it and sets length to
    // the token's size.
    ASSERT_EQ(api->readtoken(recovery, buffer, &length, 5, id(b), &msg, nullptr, nullptr), 0u)
        << msg.text;
    EXPECT_STREQ(msg.text, "Success");
    ASSERT_EQ(length, token.size());
    EXPECT_EQ(std::string(buffer, length), token);
}

// A buffer too small is no failure: nothing copied, the size needed comes back.
TEST_F(Operations, TokenBufferTooSmallGetsTheSizeNeeded)
{
    Board& b = plug(withToken(5, token));
    char buffer[512];
    std::memset(buffer, 0xEE, sizeof buffer);
    // Two undersized offers: zero bytes, and one byte short. Each one still returns status 0 with
    // "Success" and length set to the full token size.
    for (size_t offered : {size_t{0}, token.size() - 1}) {
        size_t length = offered;
        EXPECT_EQ(api->readtoken(recovery, buffer, &length, 5, id(b), &msg, nullptr, nullptr), 0u);
        EXPECT_STREQ(msg.text, "Success");
        EXPECT_EQ(length, token.size());
        // The buffer was filled with 0xEE beforehand; its first 8 bytes still reading 0xEE shows
        // that nothing was copied.
        EXPECT_EQ(std::string(buffer, 8), std::string(8, '\xEE')) << "untouched";
    }
}

TEST_F(Operations, TokenReadIntoAFile)
{
    Board& b = plug(withToken(5, token));
    const std::string out = host.tmp + "/token_out.bin";
    // readtoken2 writes the token to a file instead of a caller buffer; the file must hold exactly
    // the slot's bytes.
    ASSERT_EQ(api->readtoken2(recovery, out.c_str(), 5, id(b), &msg, nullptr, nullptr), 0u)
        << msg.text;
    EXPECT_EQ(readFile(out), token);
}

TEST_F(Operations, TokenWrittenFromAFileIsKeptInItsSlot)
{
    Board& b = plug(boardState(1));
    ASSERT_EQ(api->writetoken2(recovery, tokenFile.c_str(), 6, id(b), &msg, nullptr, nullptr), 0u)
        << msg.text;
    EXPECT_EQ(b.dev->inspect([](const XolDeviceState& s) { return s.tokens.at(6); }),
              toBytes(readFile(tokenFile)));
}

TEST_F(Operations, ErasedTokenLeavesItsSlot)
{
    Board& b = plug(withToken(5, token));
    from = b.mark();
    EXPECT_EQ(api->erasetoken(recovery, 5, id(b), &msg, nullptr, nullptr), 0u) << msg.text;
    EXPECT_EQ(b.codesSince(from), (Codes{kStartOver, kSetProtocol, kEraseToken}));
    EXPECT_EQ(b.dev->inspect([](const XolDeviceState& s) { return s.tokens.count(5); }), 0u);
}

// Firmware statuses pass through with their own text.
TEST_F(Operations, TokenStatusesOfTheFirmwarePassThrough)
{
    Board& b = plug(boardState(1));
    // A fresh board has no token in slot 5. The firmware status 0x80000037 comes back unchanged,
    // together with its own text.
    EXPECT_EQ(api->erasetoken(recovery, 5, id(b), &msg, nullptr, nullptr), 0x80000037u);
    EXPECT_STREQ(msg.text, "Token does not exist");
    char buffer[512];
    size_t length = sizeof buffer;
    EXPECT_EQ(api->readtoken(recovery, buffer, &length, 5, id(b), &msg, nullptr, nullptr),
              0x80000037u);
    // Slot 200 is out of range for the board, which answers 0x8000002A, "Invalid token slot
    // index".
    EXPECT_EQ(
        api->writetoken(recovery, token.data(), token.size(), 200, id(b), &msg, nullptr, nullptr),
        0x8000002Au);
    EXPECT_STREQ(msg.text, "Invalid token slot index");
}

// An output file that cannot be made fails after the board gave the token.
TEST_F(Operations, TokenOutputFileThatCannotBeMadeFailsAfterTheRead)
{
    // The board holds the token file's bytes in slot 6, so the read itself succeeds and only
    // writing the output file can fail.
    Board& b = plug(withToken(6, readFile(tokenFile)));
    const std::string lost = missingFolder("token.bin");
    from = b.mark();
    // 0x30000 is the library's general failure, reported here after the board answered because the
    // output file could not be created.
    EXPECT_EQ(api->readtoken2(recovery, lost.c_str(), 6, id(b), &msg, nullptr, nullptr), 0x30000u)
        << msg.text;
    // The last code the board saw is the read request, which proves the token was fetched before
    // the file failure.
    EXPECT_EQ(last(b.codesSince(from)), kReadToken);
    EXPECT_STRNE(msg.text, "");
}

TEST_F(Operations, LifecycleStageAndOemIfpBlockFromBuffersAndFiles)
{
    Board& b = plug(boardState(1));
    const std::string stage = patternText(120, 21), block = patternText(1000, 22);
    auto lifecycle = [&] {
        return b.dev->inspect([](const XolDeviceState& s) { return s.lifecycleStage; });
    };
    auto oemBlock = [&] {
        return b.dev->inspect([](const XolDeviceState& s) { return s.oemIfpBlock; });
    };

    // Each setter is checked twice: once from a buffer, once from a file. The board's stored copy
    // must equal the input either way.
    from = b.mark();
    EXPECT_EQ(api->setdevicelifecyclestage(recovery, stage.data(), stage.size(), id(b), &msg,
                                           nullptr, nullptr),
              0u)
        << msg.text;
    // The lifecycle stage request follows the same start-over and set-protocol prefix as the token
    // operations.
    EXPECT_EQ(b.codesSince(from), (Codes{kStartOver, kSetProtocol, kSetDeviceLifecycleStage}));
    EXPECT_STREQ(msg.text, "Success");
    EXPECT_EQ(lifecycle(), toBytes(stage));
    ASSERT_EQ(
        api->setdevicelifecyclestage2(recovery, tokenFile.c_str(), id(b), &msg, nullptr, nullptr),
        0u)
        << msg.text;
    EXPECT_EQ(lifecycle(), toBytes(readFile(tokenFile)));

    from = b.mark();
    EXPECT_EQ(api->oemifpprov(recovery, block.data(), block.size(), id(b), &msg, nullptr, nullptr),
              0u)
        << msg.text;
    EXPECT_EQ(b.codesSince(from), (Codes{kStartOver, kSetProtocol, kOemIfpProvision}));
    EXPECT_EQ(oemBlock(), toBytes(block));
    ASSERT_EQ(api->oemifpprov2(recovery, ifpFile.c_str(), id(b), &msg, nullptr, nullptr), 0u)
        << msg.text;
    EXPECT_EQ(oemBlock(), toBytes(readFile(ifpFile)));
    // No host-side errors were recorded for the board across all four calls.
    EXPECT_TRUE(b.hostErrors().empty());
}

TEST_F(Operations, InputFilesAreReadBeforeAnyDeviceAccess)
{
    // Context 0 board. If the device were reached at all, the call would show extra codes such as
    // a recovery download.
    Board& b = plug(boardState(0));
    const char* missing = "/nonexistent/input.bin";
    // 32 '0' characters form an identifier that matches no plugged board.
    const std::string unknown(32, '0');
    _oem_platform_id_t oem;
    _platform_id_t pid;
    _id_dev_flags_t flags;
    _image_error_values_t errors;
    struct Case {
        const char* what;
        std::function<unsigned long(const char*)> call;
    };
    // All four file-taking calls are given a path that does not exist.
    const Case cases[] = {
        {"writetoken2",
         [&](const char* ident) {
             return api->writetoken2(recovery, missing, 1, ident, &msg, nullptr, nullptr);
         }},
        {"setdevicelifecyclestage2",
         [&](const char* ident) {
             return api->setdevicelifecyclestage2(recovery, missing, ident, &msg, nullptr, nullptr);
         }},
        {"oemifpprov2",
         [&](const char* ident) {
             return api->oemifpprov2(recovery, missing, ident, &msg, nullptr, nullptr);
         }},
        {"deviceid2",
         [&](const char* ident) {
             return api->deviceid2(0, missing, &oem, &pid, &flags, &errors, ident, &msg, nullptr,
                                   nullptr);
         }},
    };
    // For each call, both the real and the unknown identifier yield the same file failure. The
    // failure therefore happens before the device is looked up; otherwise the unknown one would
    // report "Device not found".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Not even the device is looked up: an unknown identifier does not matter.
        for (const char* ident : {id(b), unknown.c_str()}) {
            // 0x30000 with some text, whichever identifier is passed.
            EXPECT_EQ(c.call(ident), 0x30000u);
            EXPECT_STRNE(msg.text, "");
            EXPECT_STRNE(msg.text, "Device not found");
        }
    }
    // The board saw only the two codes of its arrival identification after all eight failing
    // calls.
    EXPECT_TRUE(b.codesSince(0).size() == 2)
        << "only the arrival's identification reached the board";
}

TEST_F(Operations, StartOverSendsItsFlagsAndNothingElse)
{
    Board& b = plug(boardState(0));
    // An emulation record is given to the identification so that, if a later startover replayed
    // the emulation, it would show up as an extra command.
    _id_dev_ifp_emulation_t record = ifpRecord(1, "ABCD", 1);
    identify(b, &record);

    // Both contexts are covered; the board's context is set directly on the simulated device
    // before each pass.
    for (uint32_t ctx : {0u, 1u}) {
        b.dev->edit([&](XolDeviceState& s) { return s.context = ctx; });
        // The flags differ per pass (0x20, then 0x21), so the value found in the command cannot be
        // left over from the previous pass.
        _startover_cmd_flags_t request{0x20 + ctx};
        unsigned int op = 99, reported = 99;
        const size_t from = b.mark();
        ASSERT_EQ(api->startover(&request, &op, &reported, id(b), &msg, nullptr, nullptr), 0u)
            << msg.text;
        EXPECT_STREQ(msg.text, "Success");
        auto cmds = b.commandsSince(from);
        // Exactly one command reached the board: no set-protocol, no context switch and no
        // replayed emulation record.
        ASSERT_EQ(cmds.size(), 1u) << "no context switch, no IFP emulation";
        EXPECT_EQ(cmds[0][4], kStartOver);
        // The flags sit as a 32-bit value at byte offset 16 of the start-over command, and the
        // request code at offset 4.
        EXPECT_EQ(get32(&cmds[0][16]), 0x20 + ctx);
        EXPECT_EQ(op, 7u);
        // The reported value equals the context just set on the board; op is 7 in both contexts.
        EXPECT_EQ(reported, ctx);
    }
}

TEST_F(Operations, TokenPartIdReportsTheBoardsValues)
{
    XolDeviceState st = boardState(1);
    // The board's own OEM id differs from the emulated one, so the two reports below can be told
    // apart.
    st.oemPlatformId = {'Q', 'W', 'L', 'M'};
    Board& b = plug(st);
    _id_dev_ifp_emulation_t record = ifpRecord(0, "ABCD", 0);
    // With an emulation record naming "ABCD", identification reports the emulated id, not the
    // board's.
    _oem_platform_id_t oem = identify(b, &record);
    EXPECT_EQ(std::memcmp(&oem, "ABCD", 4), 0);

    _token_part_id_t part{};
    unsigned int nonce = 0, trusted = 0, deviceId = 0;
    // oem is cleared so that an "ABCD" left from identification cannot pass for the token part id
    // result.
    oem = {};
    ASSERT_EQ(api->gettokenpid(recovery, 0xC0FFEE, &part, &nonce, &trusted, &deviceId, &oem, id(b),
                               &msg, nullptr, nullptr),
              0u)
        << msg.text;
    EXPECT_STREQ(msg.text, "Success");
    XolDeviceState now = b.dev->state();
    EXPECT_EQ(now.tokenPartIdParam, 0xC0FFEEu);
    EXPECT_EQ(arrayOf(part.id), now.tokenPartId);
    EXPECT_EQ(nonce, now.nonce);
    EXPECT_EQ(trusted, now.trustedTime);
    EXPECT_EQ(deviceId, now.deviceId);
    // gettokenpid reports the board's own "QWLM" even after the emulated identification.
    EXPECT_EQ(std::memcmp(&oem, "QWLM", 4), 0) << "no emulated id here";
}

// The records copied out with a check: a null one is refused after the board answered, with the
// copy's own text on standard output (no line end) and the general failure.
TEST_F(Operations, NullRecordOfACheckedCopyFailsTheOperation)
{
    Board& b = plug(boardState(1));
    _oem_platform_id_t oem;
    _platform_id_t pid;
    _id_dev_flags_t flags;
    _image_error_values_t errors;
    _token_part_id_t part;
    unsigned int nonce, trusted, deviceId;
    // Each case nulls exactly one output that the library copies with a checked copy; flags is
    // never nulled here.
    auto deviceid = [&](_oem_platform_id_t* o, _platform_id_t* p, _image_error_values_t* e) {
        return api->deviceid(0, nullptr, o, p, &flags, e, id(b), &msg, nullptr, nullptr);
    };
    auto tokenPid = [&](_token_part_id_t* t, _oem_platform_id_t* o) {
        return api->gettokenpid(recovery, 0, t, &nonce, &trusted, &deviceId, o, id(b), &msg,
                                nullptr, nullptr);
    };
    const struct {
        const char* what;
        std::function<unsigned long()> call;
    } cases[] = {
        {"deviceid, OEM id", [&] { return deviceid(nullptr, &pid, &errors); }},
        {"deviceid, platform id", [&] { return deviceid(&oem, nullptr, &errors); }},
        {"deviceid, image errors", [&] { return deviceid(&oem, &pid, nullptr); }},
        {"deviceid2, platform id",
         [&] {
             // deviceid2 reads the IFP file and still fails only on the null platform id.
             return api->deviceid2(0, ifpFile.c_str(), &oem, nullptr, &flags, &errors, id(b), &msg,
                                   nullptr, nullptr);
         }},
        {"gettokenpid, token part id", [&] { return tokenPid(nullptr, &oem); }},
        {"gettokenpid, OEM id", [&] { return tokenPid(&part, nullptr); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::testing::internal::CaptureStdout();
        // Standard output is captured around the call, because the copy's failure text is printed
        // there rather than returned.
        const unsigned long status = c.call();
        // The flush pushes anything still buffered in stdout into the capture before it is read
        // back.
        std::fflush(stdout);
        // An exact match, so a trailing line end would fail the test.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Invalid parameters for memcpy_s 1");
        EXPECT_EQ(status, 0x30000u);
        EXPECT_STREQ(msg.text, "memcopy_s failed.");
    }
}

TEST_F(Operations, FirmwareImageProvisioning)
{
    Board& b = plug(boardState(1));
    // A distinctive flag value, so the board's stored flags prove they were passed through.
    _prov_fw_image_cmd_flags_t flags{0x5A5A};
    from = b.mark();
    EXPECT_EQ(api->downloadfwos(recovery, imageFile.c_str(), &flags, nullptr, nullptr, id(b), &msg,
                                nullptr, nullptr),
              0u)
        << msg.text;
    EXPECT_EQ(b.codesSince(from), (Codes{kStartOver, kSetProtocol, kProvisionFwImage}));
    EXPECT_STREQ(msg.text, "Success");
    const std::string image = readFile(imageFile);
    // The checks run inside inspect; the 0 returned only satisfies inspect's need for a result
    // value.
    b.dev->inspect([&](const XolDeviceState& s) {
        EXPECT_TRUE(s.firmwareImage.has_value());
        if (s.firmwareImage) {
            EXPECT_EQ(toString(s.firmwareImage->image), image);
            EXPECT_EQ(s.firmwareImage->flags, 0x5A5Au);
            EXPECT_EQ(s.firmwareImage->moduleSize, 5000u);
            EXPECT_EQ(s.firmwareImage->headerSize, image.size() - 5000);
        }
        // The header size is whatever precedes the 5000-byte module. For example, a 5300-byte file
        // would give a 300-byte header.
        return 0;
    });

    // The image is opened after the switch; its failures come before the provisioning request.
    const std::string noFirmware = host.tmp + "/recovery_only.bin";
    // An image holding only the xolmod entry has no firmware entry to provision, so parsing fails
    // with "Parse error".
    writeFile(noFirmware, moduleText({"xolmod"}, 100, 4));
    struct Case {
        const char* what;
        uint32_t context;
        const char* path;
        const char* text;
        Codes codes;
    };
    // In context 1, a missing image stops right after the protocol switch. From context 0, the
    // recovery module is downloaded first, so the codes are start over twice, the recovery
    // download, then set-protocol. A null path reaches the board not at all.
    const Case cases[] = {
        {"missing image", 1, "/nonexistent/image.bin", nullptr, {kStartOver, kSetProtocol}},
        {"missing image, from ROM context",
         0,
         "/nonexistent/image.bin",
         nullptr,
         {kStartOver, kStartOver, kDownloadRecoveryModule, kSetProtocol}},
        {"no firmware entry", 1, noFirmware.c_str(), "Parse error", {kStartOver, kSetProtocol}},
        {"null path", 1, nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case sets the board's context before the call, since an earlier case may have
        // changed it.
        b.dev->edit([&](XolDeviceState& s) { return s.context = c.context; });
        from = b.mark();
        EXPECT_EQ(api->downloadfwos(recovery, c.path, &flags, nullptr, nullptr, id(b), &msg,
                                    nullptr, nullptr),
                  0x30000u)
            << msg.text;
        // An empty list for the null-path case means it was refused before any device access.
        EXPECT_EQ(b.codesSince(from), c.codes);
        if (c.text) {
            EXPECT_STREQ(msg.text, c.text);
        } else {
            EXPECT_STRNE(msg.text, "");
        }
    }
}

// A board that asks for more of an image than the file holds: the failure names the file and
// its end, not a reason the C library happened to leave behind.
TEST_F(Operations, ImageAskedPastItsEndIsReportedAsTheFileEndingEarly)
{
    struct Case {
        const char* what;
        uint32_t context;
        uint8_t code; // of the upload the board asks past the end in
        std::string path;
    };
    const Case cases[] = {
        {"firmware image", 1, kProvisionFwImage, imageFile},
        {"recovery module, from ROM context", 0, kDownloadRecoveryModule, host.recoveryPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The size is read from the file the board will actually consume in that case: the
        // firmware image, or the recovery module.
        const uint32_t size = static_cast<uint32_t>(readFile(c.path).size());
        XolDeviceState st = boardState(c.context);
        // The board takes size-10 bytes, then asks for 11 more, one past the end. For example, a
        // 5300-byte file is asked for 5290 then 11, a total of 5301.
        st.uploadScript[c.code] = {{size - 10, false}, {11, false}};
        Board& b = plug(st);
        _prov_fw_image_cmd_flags_t flags{0};
        // The firmware image path is passed in both cases. In the ROM-context case, it is the
        // recovery module's read that runs past its end first.
        EXPECT_EQ(api->downloadfwos(recovery, imageFile.c_str(), &flags, nullptr, nullptr, id(b),
                                    &msg, nullptr, nullptr),
                  0x30000u);
        EXPECT_EQ(std::string(msg.text), "Cannot read \"" + c.path + "\": the file ends early");
        // The last code is the upload that ran out, so the failure came during that upload.
        EXPECT_EQ(last(b.codesSince(0)), c.code);
    }
}

TEST_F(Operations, CardInformationIntoBuffersAndFiles)
{
    XolDeviceState st = boardState(1);
    // The UFS device (type 3, index 0) gets its own card info and reports type 7, different from
    // the type asked for.
    st.device(3, 0).cardInfo = ufsCardInfo(272, 1 << 24, 8192, 1);
    st.device(3, 0).reportedType = 7;
    Board& b = plug(st);
    // The eMMC device's card info, expected to be 548 bytes as the check below requires.
    const Bytes emmc = st.device(2, 0).cardInfo;

    char buffer[600];
    size_t length = sizeof buffer;
    unsigned char type = 2;
    from = b.mark();
    EXPECT_EQ(api->getcardinfo(recovery, &type, 0, buffer, &length, id(b), &msg, nullptr, nullptr),
              0u)
        << msg.text;
    EXPECT_EQ(b.codesSince(from), (Codes{kStartOver, kSetProtocol, kGetCardInfo}));
    EXPECT_STREQ(msg.text, "Success");
    // The whole 548-byte record fit into the 600-byte buffer.
    ASSERT_EQ(length, 548u);
    EXPECT_EQ(Bytes(buffer, buffer + length), emmc);
    EXPECT_EQ(type, 2);

    // The type the board reports comes back, also when the buffer was too small.
    std::memset(buffer, 0xEE, sizeof buffer);
    // 212 is smaller than the UFS record's 272 bytes, so nothing is copied but the needed size and
    // the board's type come back.
    length = 212;
    type = 3;
    ASSERT_EQ(api->getcardinfo(recovery, &type, 0, buffer, &length, id(b), &msg, nullptr, nullptr),
              0u)
        << msg.text;
    EXPECT_STREQ(msg.text, "Success");
    EXPECT_EQ(length, 272u);
    EXPECT_EQ(static_cast<uint8_t>(buffer[0]), 0xEE);
    // Asked for type 3, the caller receives the board's reported 7.
    EXPECT_EQ(type, 7);

    const std::string out = host.tmp + "/cardinfo.bin";
    type = 2;
    ASSERT_EQ(api->getcardinfo2(recovery, &type, 0, out.c_str(), id(b), &msg, nullptr, nullptr), 0u)
        << msg.text;
    EXPECT_EQ(toBytes(readFile(out)), emmc);

    // The card info is fetched, then the file cannot be made, so the status is 0x30000.
    const std::string lost = missingFolder("cardinfo.bin");
    type = 3;
    from = b.mark();
    EXPECT_EQ(api->getcardinfo2(recovery, &type, 0, lost.c_str(), id(b), &msg, nullptr, nullptr),
              0x30000u)
        << msg.text;
    EXPECT_EQ(last(b.codesSince(from)), kGetCardInfo);
    // type keeps the 3 passed in, although the board reports 7 for this device.
    EXPECT_EQ(type, 3) << "left as passed when the file was not written";

    type = 2;
    length = sizeof buffer;
    // Device index 4 does not exist on the board, which answers with its media error.
    EXPECT_EQ(api->getcardinfo(recovery, &type, 4, buffer, &length, id(b), &msg, nullptr, nullptr),
              0x8000003Au);
    EXPECT_STREQ(msg.text, "Media error: Unsupported storage device");
}

// Only the low byte of the partition reaches the board.
TEST_F(Operations, BootMediaReadIntoABufferAddressesThePartitionByItsLowByte)
{
    XolDeviceState st = boardState(1);
    Board& b = plug(st);
    const std::string part2 = toString(st.device(2, 0).media.at(2));
    std::string buffer(8 * 512 + 10, '\xEE');
    size_t length = 0;
    from = b.mark();
    // The address has partition 0x102, start 4 and count 8. Only the low byte 0x02 reaches the
    // board, and 8 blocks of 512 make 4096 bytes, which fit in the 4106-byte buffer.
    EXPECT_EQ(readBootMedia(b, 2, {0x102, 4, 8}, buffer, length), 0u) << msg.text;
    EXPECT_EQ(b.codesSince(from), (Codes{kStartOver, kSetProtocol, kReadBootMedia}));
    EXPECT_STREQ(msg.text, "Success");
    // The board records the last read it served, so the request fields can be checked as the board
    // received them.
    auto read = b.dev->inspect([](const XolDeviceState& s) { return s.storage.at({2, 0}).lastRead; });
    ASSERT_TRUE(read);
    EXPECT_EQ((std::array<uint32_t, 3>{read->partition, read->start, read->count}),
              (std::array<uint32_t, 3>{2, 4, 8}));
    ASSERT_EQ(length, 8u * 512);
    // The bytes returned are partition 2 from block 4 on: bytes 2048 to 6143 of that partition.
    EXPECT_EQ(buffer.substr(0, length), part2.substr(4 * 512, 8 * 512));
}

TEST_F(Operations, BootMediaBufferTooSmallGetsTheSizeNeeded)
{
    Board& b = plug(boardState(1));
    std::string small(100, '\xEE');
    size_t length = 0;
    // A 100-byte buffer against a 4096-byte read still returns status 0, with the needed size.
    ASSERT_EQ(readBootMedia(b, 2, {0x102, 4, 8}, small, length), 0u);
    EXPECT_STREQ(msg.text, "Success");
    EXPECT_EQ(length, 8u * 512);
    EXPECT_EQ(small, std::string(100, '\xEE'));
}

TEST_F(Operations, BootMediaReadIntoAFile)
{
    XolDeviceState st = boardState(1);
    Board& b = plug(st);
    const std::string out = host.tmp + "/spi.bin";
    // Eight blocks from the start of partition 0 of device type 1, written to a file.
    _content_addr_t whole{0, 0, 8};
    ASSERT_EQ(
        api->readbootmedia2(recovery, 1, 0, &whole, out.c_str(), id(b), &msg, nullptr, nullptr), 0u)
        << msg.text;
    EXPECT_EQ(toBytes(readFile(out)), st.device(1, 0).media.at(0));
}

TEST_F(Operations, BootMediaOutputFileThatCannotBeMadeFailsAfterTheRead)
{
    Board& b = plug(boardState(1));
    _content_addr_t addr{0x102, 4, 8};
    const std::string lost = missingFolder("media.bin");
    from = b.mark();
    EXPECT_EQ(
        api->readbootmedia2(recovery, 2, 0, &addr, lost.c_str(), id(b), &msg, nullptr, nullptr),
        0x30000u)
        << msg.text;
    EXPECT_EQ(last(b.codesSince(from)), kReadBootMedia);
}

// A type the protocol cannot address is refused after the switch, before the request.
TEST_F(Operations, BootMediaOfATypeTheProtocolCannotAddressIsRefusedBeforeTheRequest)
{
    Board& b = plug(boardState(1));
    std::string buffer(8 * 512 + 10, '\xEE');
    size_t length = 0;
    from = b.mark();
    // 0x30001 with "Unsupported device type", after the switch but before any read request.
    EXPECT_EQ(readBootMedia(b, 4, {0x102, 4, 8}, buffer, length), 0x30001u) << msg.text;
    EXPECT_EQ(b.codesSince(from), (Codes{kStartOver, kSetProtocol}));
    EXPECT_STREQ(msg.text, "Unsupported device type");
}

TEST_F(Operations, BootMediaBeyondThePartitionIsAnInvalidOffset)
{
    Board& b = plug(boardState(1));
    const std::string out = host.tmp + "/spi.bin";
    // Partition 2 starting at block 60 for 8 blocks runs past its end, and the board answers
    // "Invalid offset".
    _content_addr_t beyond{2, 60, 8};
    EXPECT_EQ(
        api->readbootmedia2(recovery, 2, 0, &beyond, out.c_str(), id(b), &msg, nullptr, nullptr),
        0x80000034u);
    EXPECT_STREQ(msg.text, "Invalid offset");
}

TEST_F(Operations, ClearRpmbAndRetryCount)
{
    Board& b = plug(boardState(1));
    from = b.mark();
    EXPECT_EQ(api->clearRPMB(recovery, 2, 0, id(b), &msg, nullptr, nullptr), 0u) << msg.text;
    EXPECT_EQ(b.codesSince(from), (Codes{kStartOver, kSetProtocol, kClearData}));
    EXPECT_STREQ(msg.text, "Success");
    EXPECT_TRUE(b.dev->inspect([](const XolDeviceState& s) {
        return s.storage.at({2, 0}).rpmbCleared;
    }));
    // Device index 9 does not exist, giving the same media error as the card-info case.
    EXPECT_EQ(api->clearRPMB(recovery, 2, 9, id(b), &msg, nullptr, nullptr), 0x8000003Au);
    EXPECT_STREQ(msg.text, "Media error: Unsupported storage device");

    // The retry count is a library setting; it needs no board and still fills in "Success".
    EXPECT_EQ(api->settargetretrycount(3, &msg), 0u);
    EXPECT_STREQ(msg.text, "Success");
}

// Every device operation, called for one identifier with inputs that would let it run.
struct DeviceCall {
    // Used as the trace label, and matched by name when one call is picked out.
    const char* name;
    std::function<unsigned long(IVemoAPI*, const char*, _error_msg_t*)> call;
};

// The table is rebuilt by each test that wants it, and the token and image input files are
// rewritten in dir each time. Every entry passes valid inputs, so only the identifier, the
// time-out or the board decides the outcome.
std::vector<DeviceCall> everyDeviceOperation(const char* recovery, const std::string& dir)
{
    // The token and image files are written once here and shared by the entries that need them.
    const std::string token = dir + "/calls_token.bin", image = dir + "/calls_image.bin";
    writeFile(token, patternText(40, 5));
    writeFile(image, moduleText({"rcipifwi"}, 100, 6));
    // The partition configuration comes from the test data folder, not from dir.
    const std::string emmcConfig = std::string(XOL_TEST_DATA_DIR) + "/platform_emmc.xml";
    // Output file names are joined to dir; the file-writing entries each use their own name.
    auto out = [dir](const char* name) { return dir + "/" + name; };
    struct Outputs {
        _oem_platform_id_t oem;
        _platform_id_t pid;
        _id_dev_flags_t flags;
        _image_error_values_t errors;
        _token_part_id_t part;
        unsigned int a, b, c;
        char buffer[1024];
        size_t length = sizeof buffer;
        unsigned char type = 2;
        _content_addr_t addr{0, 0, 1};
        _startover_cmd_flags_t startFlags{0};
        _prov_fw_image_cmd_flags_t fwFlags{0};
    };
    // The outputs are held by shared_ptr and captured by value, so they outlive this function and
    // every copy of the table uses the same storage.
    auto o = std::make_shared<Outputs>();
    using V = IVemoAPI*;
    using C = const char*;
    using M = _error_msg_t*;
    // The entries run in this order when a test iterates them; each one reaches the board unless
    // refused earlier.
    return {
        {"deviceid",
         [o](V api, C id, M msg) {
             return api->deviceid(0, nullptr, &o->oem, &o->pid, &o->flags, &o->errors, id, msg,
                                  nullptr, nullptr);
         }},
        {"deviceid2",
         [o, token](V api, C id, M msg) {
             // The IFP file is rewritten on every call, so the entry works however many times it
             // is run.
             writeFile(token + ".ifp", patternText(44, 7));
             return api->deviceid2(0, (token + ".ifp").c_str(), &o->oem, &o->pid, &o->flags,
                                   &o->errors, id, msg, nullptr, nullptr);
         }},
        {"startover",
         [o](V api, C id, M msg) {
             return api->startover(&o->startFlags, &o->a, &o->b, id, msg, nullptr, nullptr);
         }},
        {"downloadfwrecovery",
         [recovery](V api, C id, M msg) {
             return api->downloadfwrecovery(recovery, id, nullptr, msg, nullptr, nullptr);
         }},
        {"downloadfwos",
         [o, recovery, image](V api, C id, M msg) {
             return api->downloadfwos(recovery, image.c_str(), &o->fwFlags, nullptr, nullptr, id,
                                      msg, nullptr, nullptr);
         }},
        {"writetoken",
         [recovery](V api, C id, M msg) {
             return api->writetoken(recovery, "abc", 3, 1, id, msg, nullptr, nullptr);
         }},
        {"writetoken2",
         [recovery, token](V api, C id, M msg) {
             return api->writetoken2(recovery, token.c_str(), 1, id, msg, nullptr, nullptr);
         }},
        {"readtoken",
         [o, recovery](V api, C id, M msg) {
             return api->readtoken(recovery, o->buffer, &o->length, 3, id, msg, nullptr, nullptr);
         }},
        {"readtoken2",
         [recovery, out](V api, C id, M msg) {
             return api->readtoken2(recovery, out("t.bin").c_str(), 3, id, msg, nullptr, nullptr);
         }},
        {"erasetoken",
         [recovery](V api, C id, M msg) {
             return api->erasetoken(recovery, 3, id, msg, nullptr, nullptr);
         }},
        {"setdevicelifecyclestage",
         [recovery](V api, C id, M msg) {
             return api->setdevicelifecyclestage(recovery, "abc", 3, id, msg, nullptr, nullptr);
         }},
        {"setdevicelifecyclestage2",
         [recovery, token](V api, C id, M msg) {
             return api->setdevicelifecyclestage2(recovery, token.c_str(), id, msg, nullptr,
                                                  nullptr);
         }},
        {"oemifpprov",
         [recovery](V api, C id, M msg) {
             return api->oemifpprov(recovery, "abc", 3, id, msg, nullptr, nullptr);
         }},
        {"oemifpprov2",
         [recovery, token](V api, C id, M msg) {
             return api->oemifpprov2(recovery, token.c_str(), id, msg, nullptr, nullptr);
         }},
        {"configpart",
         [recovery, emmcConfig](V api, C id, M msg) {
             return api->configpart(recovery, emmcConfig.c_str(), 2, 0, id, msg, nullptr, nullptr);
         }},
        {"gettokenpid",
         [o, recovery](V api, C id, M msg) {
             return api->gettokenpid(recovery, 0, &o->part, &o->a, &o->b, &o->c, &o->oem, id, msg,
                                     nullptr, nullptr);
         }},
        {"getcardinfo",
         [o, recovery](V api, C id, M msg) {
             return api->getcardinfo(recovery, &o->type, 0, o->buffer, &o->length, id, msg, nullptr,
                                     nullptr);
         }},
        {"getcardinfo2",
         [o, recovery, out](V api, C id, M msg) {
             return api->getcardinfo2(recovery, &o->type, 0, out("c.bin").c_str(), id, msg, nullptr,
                                      nullptr);
         }},
        {"readbootmedia",
         [o, recovery](V api, C id, M msg) {
             return api->readbootmedia(recovery, 2, 0, &o->addr, o->buffer, &o->length, id, msg,
                                       nullptr, nullptr);
         }},
        {"readbootmedia2",
         [o, recovery, out](V api, C id, M msg) {
             return api->readbootmedia2(recovery, 2, 0, &o->addr, out("m.bin").c_str(), id, msg,
                                        nullptr, nullptr);
         }},
        {"clearRPMB",
         [recovery](V api, C id, M msg) {
             return api->clearRPMB(recovery, 2, 0, id, msg, nullptr, nullptr);
         }},
    };
}

TEST_F(Operations, EveryOperationRunsOnTheBoardItNames)
{
    Board& b = plug(boardState(0));
    for (const DeviceCall& op : everyDeviceOperation(recovery, host.tmp)) {
        SCOPED_TRACE(op.name);
        const size_t from = b.mark();
        // The identifier is passed in upper case, and every operation must still find the board.
        EXPECT_EQ(op.call(api, upper(b.ident).c_str(), &msg), 0u) << msg.text;
        EXPECT_STREQ(msg.text, "Success");
        EXPECT_FALSE(b.codesSince(from).empty());
    }
    EXPECT_TRUE(b.hostErrors().empty());
}

TEST_F(Operations, UnknownIdentifierIsNotFound)
{
    Board& b = plug(boardState(1));
    const std::string unknown = "00112233445566778899aabbccddeeff";
    for (const DeviceCall& op : everyDeviceOperation(recovery, host.tmp)) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(api, unknown.c_str(), &msg), 0x30003u);
        EXPECT_STREQ(msg.text, "Device not found");
        // With no message record, the status alone still reports that the device was not found.
        EXPECT_EQ(op.call(api, unknown.c_str(), nullptr), 0x30003u) << "no message record";
    }
    // Nothing after the board's two arrival codes: no operation reached the board for an unknown
    // identifier.
    EXPECT_EQ(b.codesSince(2), Codes{});
}

TEST_F(Operations, TooShortTimeoutRefusesEveryJobBeforeItSends)
{
    Board& b = plug(boardState(1));
    // The time-out is the library's for every later operation.
    DefaultTimeoutAtEnd restore{api};

    // The setter accepts 150 ms, but every operation then refuses to run with it.
    ASSERT_EQ(api->setusbreadwritedelay(150, &msg), 0u);
    EXPECT_STREQ(msg.text, "Success");
    const auto calls = everyDeviceOperation(recovery, host.tmp);
    for (const DeviceCall& op : calls) {
        SCOPED_TRACE(op.name);
        // 0x30006 "Timeout value is too small", checked before anything is sent.
        EXPECT_EQ(op.call(api, b.ident.c_str(), &msg), 0x30006u);
        EXPECT_STREQ(msg.text, "Timeout value is too small");
    }
    // The board saw nothing beyond its arrival codes across the whole table.
    EXPECT_EQ(b.codesSince(2), Codes{});

    // The smallest accepted time-out reaches the board with the negotiation.
    ASSERT_EQ(api->setusbreadwritedelay(200, &msg), 0u);
    // The 200 ms set just before is the smallest one accepted; one real call shows it being used.
    auto gettokenpid = std::find_if(calls.begin(), calls.end(), [](const DeviceCall& c) {
        return c.name == std::string("gettokenpid");
    });
    ASSERT_NE(gettokenpid, calls.end());
    EXPECT_EQ(gettokenpid->call(api, b.ident.c_str(), &msg), 0u) << msg.text;
    // The board stored 200 as the time-out negotiated with the set-protocol step.
    EXPECT_EQ(b.dev->inspect([](const XolDeviceState& s) { return s.protocolTimeout; }), 200u);
}

TEST_F(Operations, TimeoutTooLargeForTheTransfersIsRefused)
{
    Board& b = plug(boardState(1));
    DefaultTimeoutAtEnd restore{api};
    // 7000 ms is set first, so each later refusal can be shown to leave it in force.
    ASSERT_EQ(api->setusbreadwritedelay(7000, &msg), 0u);
#if ULONG_MAX > 0xFFFFFFFFUL
    // Only a 64-bit unsigned long can name these; cut to 32 bits they would be 0 (no time-out
    // at all for libusb), 5000 and 0xFFFFFFFF.
    for (unsigned long ms : {1UL << 32, (1UL << 32) + 5000, ULONG_MAX}) {
        // Each refused value must leave the 7000 ms set before as the time-out in use, as the
        // negotiated value shows.
        SCOPED_TRACE(ms);
        EXPECT_EQ(api->setusbreadwritedelay(ms, &msg), 0x30006u);
        EXPECT_STREQ(msg.text, "Timeout value is too large");
        // A real request shows which time-out the library actually negotiates.
        EXPECT_EQ(askTokenPartId(api, recovery, b, &msg), 0u) << msg.text;
        EXPECT_EQ(negotiatedTimeout(b), 7000u) << "the time-out set before stays";
    }
#endif
    // The largest the transfers can carry is taken.
    ASSERT_EQ(api->setusbreadwritedelay(0xFFFFFFFFUL, &msg), 0u);
    EXPECT_STREQ(msg.text, "Success");
    // 0xFFFFFFFF is accepted and reaches the board unchanged with the negotiation.
    EXPECT_EQ(askTokenPartId(api, recovery, b, &msg), 0u) << msg.text;
    EXPECT_EQ(negotiatedTimeout(b), 0xFFFFFFFFu);
}

} // namespace
} // namespace ops

