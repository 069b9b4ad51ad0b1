/*
 * Test helpers that run a callable and check what it throws. expectError passes only on an
 * exception of type Error whose what() equals the text exactly. messageOf returns the thrown text,
 * so a test can make its own checks.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

// Fails unless `call` throws `Error` with exactly `text`.
template<typename Error> void expectError(const std::function<void()>& call, const std::string& text)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    } catch (const std::exception& e) {
        // This catch is tried after Error, so it only sees other std::exception types; anything
        // else propagates.
        ADD_FAILURE() << "other exception: " << e.what();
    }
}

inline void expectRuntimeError(const std::function<void()>& call, const std::string& text)
{
    expectError<std::runtime_error>(call, text);
}

inline void expectInvalidArgument(const std::function<void()>& call, const std::string& text)
{
    expectError<std::invalid_argument>(call, text);
}

// What `call` throws, or "(nothing thrown)".
inline std::string messageOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}
