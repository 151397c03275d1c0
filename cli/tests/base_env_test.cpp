// Environment variables: unset, set but empty, set.
#include "utils/env.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

using nimbrel_endpoint_cli::utils::env_var;
using nimbrel_endpoint_cli::utils::non_empty_env_var;

TEST(EnvVar, UnsetEmptyAndSet) {
    const std::string name = "NIMBREL_TEST_ENV_VAR";
    nimbrel_test::ScopedEnv env;

    // Passing nullopt leaves the variable unset, which both readers must report as nullopt.
    env.set(name, std::nullopt);
    EXPECT_EQ(env_var(name), std::nullopt);
    EXPECT_EQ(non_empty_env_var(name), std::nullopt);

    // Set but empty is where the readers differ: env_var reports an empty string,
    // non_empty_env_var reports nullopt.
    env.set(name, "");
    EXPECT_EQ(env_var(name), std::optional<std::string>(""));
    EXPECT_EQ(non_empty_env_var(name), std::nullopt);

    // Both readers must keep the outer spaces, so neither may trim.
    env.set(name, " value ");
    EXPECT_EQ(env_var(name), std::optional<std::string>(" value "));
    EXPECT_EQ(non_empty_env_var(name), std::optional<std::string>(" value "));
}

}  // namespace
