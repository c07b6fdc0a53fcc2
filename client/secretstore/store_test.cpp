/*
 * Tests the store over a MemoryVault that the fixture keeps a handle on, so that a test can
 * inspect, plant or break what lies beneath. The last test goes through Open instead and covers
 * the fallback to memory. An Error is true when it holds a failure, so ASSERT_FALSE around a call
 * means that it succeeded.
 */
#include "client/secretstore/store.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/base/log.h"

namespace secretstore {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  // Must be declared before store, whose initialiser uses it.
  std::shared_ptr<platform::secret::MemoryVault> vault = std::make_shared<platform::secret::MemoryVault>();
  std::shared_ptr<Store> store = OpenVault("Tavrin Desktop/", vault);
};

TEST_F(StoreTest, SetWritesGenericCredentialUnderPrefixedTarget) {
  ASSERT_FALSE(store->Set("session@hub.example:8443", "tok"));
  platform::secret::Credential c;
  ASSERT_TRUE(vault->Lookup("Tavrin Desktop/session@hub.example:8443", &c));
  EXPECT_EQ(c.user, "Tavrin");
  EXPECT_EQ(c.secret, "tok");

  std::string v;
  ASSERT_FALSE(store->Get("session@hub.example:8443", &v));
  EXPECT_EQ(v, "tok");
  ASSERT_FALSE(store->Set("session@hub.example:8443", "tok2"));
  ASSERT_FALSE(store->Get("session@hub.example:8443", &v));
  EXPECT_EQ(v, "tok2");
}

TEST_F(StoreTest, SecretLengthBounds) {
  // Both sides of each bound: 0 and 2049 bytes are refused, 1 and 2048 are saved.
  struct Case {
    size_t len;
    bool ok;
  } cases[] = {{0, false}, {1, true}, {2048, true}, {2049, false}};
  for (const Case& c : cases) {
    base::Error e = store->Set("k", std::string(c.len, 'x'));
    EXPECT_EQ(!e, c.ok) << c.len;
    if (e) {
      EXPECT_EQ(e.Message(), "секрет должен быть длиной от 1 до 2048 байт");
    }
  }
}

TEST_F(StoreTest, MissingAndEmptySecretsAreNotFound) {
  // A marker value, to show that a failed Get leaves its output alone.
  std::string v = "unchanged";
  EXPECT_TRUE(base::Is(store->Get("never", &v), ErrSecretNotFound));
  EXPECT_EQ(v, "unchanged");
  EXPECT_FALSE(store->Delete("never"));

  // Written straight to the vault, since Set would refuse an empty value.
  ASSERT_FALSE(vault->Write({"Tavrin Desktop/empty", "Tavrin", ""}));
  EXPECT_TRUE(base::Is(store->Get("empty", &v), ErrSecretNotFound));

  ASSERT_FALSE(store->Set("k", "v"));
  ASSERT_FALSE(store->Delete("k"));
  EXPECT_TRUE(base::Is(store->Get("k", &v), ErrSecretNotFound));
}

TEST_F(StoreTest, BadNames) {
  std::string v;
  base::Error e = store->Set("", "v");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "пустое имя секрета");
  // The explicit length keeps the NUL and the "b"; without it the string would stop at "a", a
  // valid name.
  EXPECT_TRUE(store->Get(std::string("a\0b", 3), &v));
  EXPECT_TRUE(store->Delete(std::string("a\0b", 3)));
  // The refused Set must not have left a credential under the bare prefix.
  EXPECT_EQ(vault->Size(), 0u);
}

TEST_F(StoreTest, VaultFailuresKeepTheirCause) {
  base::Error cause = base::NewError("служба не отвечает");
  vault->FailWith(cause);
  std::string v;
  struct Case {
    base::Error got;
    const char* want;
  } cases[] = {
      {store->Get("k", &v), "чтение из диспетчера учётных данных: служба не отвечает"},
      {store->Set("k", "v"), "запись в диспетчер учётных данных: служба не отвечает"},
      {store->Delete("k"), "удаление из диспетчера учётных данных: служба не отвечает"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.Message(), c.want);
    EXPECT_TRUE(base::Is(c.got, cause));
    // A broken vault must not look like a missing secret to the caller.
    EXPECT_FALSE(base::Is(c.got, ErrSecretNotFound));
  }
}

TEST(Open, WithoutSecretServiceKeepsSecretsInMemory) {
  // A bus address that nothing listens on: no Secret Service can answer.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tavrin-no-bus", 1);
  unsetenv("DISPLAY");
  auto sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<Store> store = Open("Tavrin Desktop/", base::Logger(sink));
  // This first use waits for the connection, and the warning is logged before the future becomes
  // ready, so the sink can be read below without a race.
  ASSERT_FALSE(store->Set("session@hub.example", "secret-token"));
  std::string v;
  ASSERT_FALSE(store->Get("session@hub.example", &v));
  EXPECT_EQ(v, "secret-token");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
  // The secret itself must not reach the log.
  EXPECT_EQ(sink->Text().find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace secretstore
