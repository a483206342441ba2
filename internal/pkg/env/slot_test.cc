/*
 * Checks the process-wide environment slot: concurrent first reads of Env() all get one default,
 * and SetEnv swaps in what it is given.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/pkg/env/env.h"

namespace tarn::env {
namespace {

class Named : public DefaultEnvironment {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  std::string Platform() const override { return name_; }

 private:
  std::string name_;
};

// One test only: the slot is empty just once per process.
TEST(Slot, StoresTheDefaultOnceAndSetEnvReplacesIt) {
  std::vector<const Environment*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Eight threads race on the first Env(); a second default would show up as a different
    // address.
    threads.emplace_back([&seen, i] { seen[i] = &Env(); });
  }
  for (auto& t : threads) t.join();
  const Environment* first = seen[0];
  for (const Environment* e : seen) EXPECT_EQ(e, first);
  EXPECT_EQ(first->Platform(), "default");
  EXPECT_EQ(&Env(), first);

  // Static so the objects outlive the test while the slot still hands them out by address.
  static const Named a("a"), b("b");
  SetEnv(a);
  EXPECT_EQ(&Env(), &a);
  EXPECT_EQ(&Env(), &a);
  SetEnv(b);
  EXPECT_EQ(Env().Platform(), "b");
}

}  // namespace
}  // namespace tarn::env
