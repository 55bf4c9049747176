#pragma once

// One provider fake for a whole GoogleTest program: started before its first test, stopped after
// its last, reached through the pointer the test file hands in. Register it at namespace scope:
//   const auto* const environment =
//       ::testing::AddGlobalTestEnvironment(new kalto::test::ProviderEnvironment(&provider));

#include "ProviderFake.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <utility>

namespace kalto::test {

class ProviderEnvironment : public ::testing::Environment {
public:
    // `extraHostNames` are added to the server certificate (see ProviderFake::addHostNames).
    explicit ProviderEnvironment(ProviderFake** slot, QStringList extraHostNames = {})
        : slot(slot), extraHostNames(std::move(extraHostNames)) {}

    void SetUp() override {
        *slot = new ProviderFake;
        if (!extraHostNames.isEmpty())
            (*slot)->addHostNames(extraHostNames);
        QString error;
        ASSERT_TRUE((*slot)->start(&error)) << error.toStdString();
    }
    void TearDown() override {
        delete *slot;
        *slot = nullptr;
    }

private:
    ProviderFake** slot;
    QStringList extraHostNames;
};

} // namespace kalto::test
