// Request parameter encryption: padding, lengths, the query text, and an AES of the system's
// own decrypting what the client produces: Debian's openssl command, or Windows' CNG.
#include "provider/params.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>  // before windows.h, as Asio wants it
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#endif

#include "fixture.hpp"
#include "platform/process.hpp"
#include "support/named_case.hpp"
#include "support/test_support.hpp"

namespace vpnombrix::provider {
namespace {

using testing::kIvHex;
using testing::kKeyHex;

// Uses the same key and vector that the decrypting checks below use, so that what is encrypted
// here can be read back there.
Cipher testCipher() {
  auto cipher = Cipher::FromHex(kKeyHex, kIvHex);
  EXPECT_TRUE(cipher.has_value());
  return *cipher;
}

// A length that is already a multiple of 16 gains a whole further block. Without it, a reader
// could not tell the last bytes of the value from padding.
TEST(PadTest, FillsToWholeBlocksWithTheCountOfAddedBytes) {
  struct Case {
    std::size_t length;
    std::size_t added;
  };
  for (Case c : {Case{0, 16}, Case{1, 15}, Case{13, 3}, Case{15, 1}, Case{16, 16}, Case{17, 15},
                 Case{32, 16}}) {
    std::string src(c.length, 'x');
    std::string padded = Pad(src);
    ASSERT_EQ(padded.size(), c.length + c.added) << c.length;
    EXPECT_EQ(padded.substr(0, c.length), src);
    // Each added byte holds the number of bytes added: 13 bytes gain three bytes of value 3.
    EXPECT_EQ(padded.substr(c.length), std::string(c.added, static_cast<char>(c.added)))
        << c.length;
  }
}

TEST(CipherTest, RefusesMissingOrMalformedSettings) {
  const std::string key = kKeyHex, iv = kIvHex;
  struct Case {
    std::string key, iv, words;
  };
  // Two hexadecimal digits make one byte, so substr(2) leaves the key one byte short and "00"
  // makes the vector one byte long. "zz" replaces two digits and keeps the length, so it passes
  // the length rule and fails on its digits.
  for (const Case& c : {Case{"", iv, "key is not set"}, Case{key, "", "vector is not set"},
                        Case{key.substr(2), iv, "key has the wrong length"},
                        Case{key, iv + "00", "vector has the wrong length"},
                        Case{"zz" + key.substr(2), iv, "key is not hexadecimal"}}) {
    auto cipher = Cipher::FromHex(c.key, c.iv);
    ASSERT_FALSE(cipher.has_value()) << c.words;
    EXPECT_NE(std::string(cipher.error()->what()).find(c.words), std::string::npos)
        << cipher.error()->what();
  }
  // The unchanged settings must pass; otherwise the refusals above could have another cause.
  EXPECT_TRUE(Cipher::FromHex(key, iv).has_value());
}

TEST(EncryptParamsTest, EncodedLengthFollowsThePaddedLength) {
  // A value of L bytes gains " \r\n", is padded to P bytes and written in ceil(4P/3) characters.
  struct Case {
    std::size_t length;
    std::size_t characters;
  };
  Cipher cipher = testCipher();
  // The lengths sit on both sides of a block limit. 12 bytes become 15 with the ending, are padded
  // to 16 and give 22 characters. 13 bytes become exactly 16, so padding adds a full block, and 32
  // bytes give 43 characters.
  for (Case c : {Case{0, 22}, Case{12, 22}, Case{13, 43}, Case{28, 43}, Case{29, 64}}) {
    Params params{{"v", {std::string(c.length, 'a'), "ignored second value"}}};
    encryptParams(cipher, params);
    // Each name is sent with one value: the first is encrypted and the others are dropped.
    ASSERT_EQ(params["v"].size(), 1u);
    const std::string& text = params["v"].front();
    EXPECT_EQ(text.size(), c.characters) << c.length;
    // The allowed set has '-' and '_' but no '+', '/' or '=', so this also proves that the text
    // carries no base64 padding.
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << text;
  }
}

// The key and the vector come from the settings and nothing random is mixed in, so the text
// depends on the value alone. Encrypting "a" must not change what "b" gets either.
TEST(EncryptParamsTest, EqualValuesGiveEqualTextsAndDifferentValuesDiffer) {
  Cipher cipher = testCipher();
  Params params{{"a", {"same"}}, {"b", {"same"}}, {"c", {"other"}}};
  encryptParams(cipher, params);
  EXPECT_EQ(params["a"], params["b"]);
  EXPECT_NE(params["a"], params["c"]);
}

// URL-safe base64 without padding, back to the standard alphabet with padding.
std::string standardBase64(std::string text) {
  // Decoders of standard base64 want a length divisible by four: 22 characters gain two '=' signs,
  // 43 gain one and 64 gain none.
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

#ifdef _WIN32
std::string fromHex(const std::string& hex) {
  std::string bytes;
  // Reads two digits per byte. A single digit left at the end would be ignored, and a character
  // that is no hexadecimal digit makes stoi throw when it starts a pair.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// What Windows' own AES (CNG, CBC with PKCS#7 padding) makes of standard base64 text under the
// test key and vector, or why it could not.
std::expected<std::string, std::string> windowsDecrypt(const std::string& base64) {
  // The first call has no buffer and only reports the size needed; the second one fills a buffer
  // of that size.
  DWORD size = 0;
  if (!::CryptStringToBinaryA(base64.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &size, nullptr,
                              nullptr)) {
    return std::unexpected("not base64");
  }
  std::string cipherText(size, '\0');
  ::CryptStringToBinaryA(base64.c_str(), 0, CRYPT_STRING_BASE64,
                         reinterpret_cast<BYTE*>(cipherText.data()), &size, nullptr, nullptr);
  BCRYPT_ALG_HANDLE aes = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&aes, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
    return std::unexpected("no AES provider");
  }
  // These are local copies on purpose: BCryptDecrypt writes to the vector's buffer while it works,
  // so it must not be given shared constants.
  std::string key = fromHex(kKeyHex), iv = fromHex(kIvHex);
  BCRYPT_KEY_HANDLE handle = nullptr;
  // Removing the padding can only shorten the text, so the size of the encrypted bytes is enough.
  std::string plain(cipherText.size(), '\0');
  ULONG written = 0;
  // sizeof is taken of the wide string literal itself, so it counts bytes and includes the
  // terminator, as the call expects.
  NTSTATUS status = ::BCryptSetProperty(
      aes, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
      sizeof BCRYPT_CHAIN_MODE_CBC, 0);
  // Each step runs only if the one before succeeded. status therefore keeps the first failure, and
  // every path reaches the clean-up below.
  if (BCRYPT_SUCCESS(status)) {
    status = ::BCryptGenerateSymmetricKey(aes, &handle, nullptr, 0,
                                          reinterpret_cast<PUCHAR>(key.data()),
                                          static_cast<ULONG>(key.size()), 0);
  }
  if (BCRYPT_SUCCESS(status)) {
    status = ::BCryptDecrypt(handle, reinterpret_cast<PUCHAR>(cipherText.data()),
                             static_cast<ULONG>(cipherText.size()), nullptr,
                             reinterpret_cast<PUCHAR>(iv.data()), static_cast<ULONG>(iv.size()),
                             reinterpret_cast<PUCHAR>(plain.data()),
                             static_cast<ULONG>(plain.size()), &written, BCRYPT_BLOCK_PADDING);
  }
  // The key is destroyed before its provider is closed, and the handle is still null when no key
  // was made.
  if (handle != nullptr) ::BCryptDestroyKey(handle);
  ::BCryptCloseAlgorithmProvider(aes, 0);
  if (!BCRYPT_SUCCESS(status)) {
    return std::unexpected("CNG failed with status " + std::to_string(static_cast<long>(status)));
  }
  // written is the length without the padding, so this cuts off the unused end of the buffer.
  plain.resize(written);
  return plain;
}
#endif

TEST(EncryptParamsTest, DebiansOpensslDecryptsEveryValue) {
  Cipher cipher = testCipher();
  testing::TempDir dir;
  // The empty value encrypts nothing but the ending " \r\n". The 13 letters fill one block exactly
  // with that ending, the names with accents check bytes outside ASCII, and the last value holds
  // signs that have a meaning in a query.
  const std::vector<std::string> values = {
      "", "1234567", "abcdefghijklm", "Zürich / São Paulo", std::string(40, 'z'), "a&b=c?d#e%f+g"};
  for (const auto& value : values) {
    Params params{{"v", {value}}};
    encryptParams(cipher, params);
#ifdef _WIN32
    auto plain = windowsDecrypt(standardBase64(params["v"].front()));
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(*plain, value + " \r\n") << value;
#else
    testing::WriteFile(dir / "in.b64", standardBase64(params["v"].front()) + "\n");
    // -K and -iv pass the key and vector as hexadecimal, so no key is derived from a password. -a
    // with -A reads the base64 as one single line.
    auto run = platform::Run(
        "openssl", {"enc", "-d", "-aes-256-cbc", "-K", kKeyHex, "-iv", kIvHex, "-a", "-A", "-in",
                    (dir / "in.b64").string(), "-out", (dir / "out.bin").string()});
    ASSERT_TRUE(run.Succeeded()) << run.output;
    EXPECT_EQ(testing::ReadFile(dir / "out.bin"), value + " \r\n") << value;
#endif
  }
}

TEST(PrepareParamsTest, SortsNamesAndWritesTheBase64SignsAsEscapes) {
  Cipher cipher = testCipher();
  bool sawSlash = false, sawPlus = false;
  // Whether a '/' or '+' turns up depends on the encrypted bytes. Forty rounds with changing
  // values make both appear, and since the key and vector are fixed, every run sees the same
  // texts.
  for (int round = 0; round < 40; ++round) {
    Params params;
    // Inserted out of order on purpose; the map keeps them sorted, the query must too.
    params["version"] = {"3.3.6"};
    params["times"] = {std::to_string(round)};
    params["method"] = {"promo"};
    params["key"] = {testing::kClientKey};
    params["code"] = {"account-" + std::to_string(round * 7919)};
    std::string query = prepareParams(cipher, params);
    // None of the five names holds '_' or '-', so looking through the whole query is enough to
    // check the values.
    EXPECT_EQ(query.find_first_of("_-"), std::string::npos) << query;
    sawSlash = sawSlash || query.find("%2f") != std::string::npos;
    sawPlus = sawPlus || query.find("%2b") != std::string::npos;

    std::vector<std::string> names;
    std::map<std::string, std::string> decrypted;
    std::size_t start = 0;
    while (start < query.size()) {
      auto amp = query.find('&', start);
      // For the last pair amp is npos, and substr then takes everything up to the end.
      std::string pair = query.substr(start, amp == std::string::npos ? amp : amp - start);
      auto eq = pair.find('=');
      names.push_back(pair.substr(0, eq));
      // The value is handed over with its escapes, just as it stands in the query.
      auto plain = testing::DecryptValue(pair.substr(eq + 1), kKeyHex, kIvHex);
      ASSERT_TRUE(plain.has_value()) << pair;
      decrypted[names.back()] = *plain;
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    // The order is checked on a separate list, because the map of decrypted values sorts its names
    // itself and would hide a wrong order.
    EXPECT_EQ(names, (std::vector<std::string>{"code", "key", "method", "times", "version"}));
    EXPECT_EQ(decrypted["times"], std::to_string(round) + " \r\n");
    EXPECT_EQ(decrypted["code"], "account-" + std::to_string(round * 7919) + " \r\n");
  }
  // Otherwise the escapes above were never exercised.
  EXPECT_TRUE(sawSlash);
  EXPECT_TRUE(sawPlus);
}

}  // namespace
}  // namespace vpnombrix::provider
