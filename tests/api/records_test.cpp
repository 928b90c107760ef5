// The records are the front end's whole vocabulary: plain aggregates with
// fixed code numbers, and 32-bit enumerations passed by value.
#include "morvek-subscription/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <type_traits>

namespace {

using namespace MorvekSubscription;
using namespace InterfaceCandidates;

static_assert(std::is_aggregate_v<ClientStatus> && std::is_aggregate_v<ProductStatus> &&
              std::is_aggregate_v<AttachStatus> && std::is_aggregate_v<AutoAttachStatus> &&
              std::is_aggregate_v<ServiceStatus> && std::is_aggregate_v<ConfigStatus> &&
              std::is_aggregate_v<Repos::Status> && std::is_aggregate_v<Repos::Status::Info>);
static_assert(std::is_nothrow_move_constructible_v<ProductStatus> &&
              std::is_copy_assignable_v<AutoAttachStatus>);

static_assert(std::is_same_v<std::underlying_type_t<ConfigStatus::Command>, std::int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<Repos::Command>, std::int32_t>);
static_assert(std::is_same_v<std::underlying_type_t<Repos::RepoListTypes>, std::int32_t>);
static_assert(std::is_same_v<decltype(ProductStatus::Lifetime::end), std::int64_t>);

static_assert(ClientStatus::Registered == 0 && ClientStatus::NotRegistered == 1 &&
              ClientStatus::Error == 2);
static_assert(ProductStatus::Installed == 0 && ProductStatus::NotEntitled == 1 &&
              ProductStatus::Expired == 2 && ProductStatus::NotFound == 3 &&
              ProductStatus::NotInstalled == 4 && ProductStatus::Error == 5);
static_assert(AttachStatus::Attached == 0 && AttachStatus::Failed == 2);
static_assert(AutoAttachStatus::Success == 0 && AutoAttachStatus::AttachFailed == 1 &&
              AutoAttachStatus::NoInstalledProducts == 2 && AutoAttachStatus::ServerError == 3 &&
              AutoAttachStatus::NotRegistered == 4);
static_assert(static_cast<int>(ConfigStatus::Command::Validate) == 4 &&
              static_cast<int>(Repos::Command::Disable) == 1 &&
              static_cast<int>(Repos::RepoListTypes::All) == 3);

// Records built without an initialiser (not value-initialised) still start
// from zero codes, false and empty times, as every producer assumes.
TEST(ApiRecords, DefaultInitialisedRecordsStartAtZero)
{
    ProductStatus product;
    AttachStatus attach;
    Repos::Status::Info info;
    EXPECT_EQ(product.code, 0);
    EXPECT_FALSE(product.flag);
    EXPECT_EQ(product.lifetime.start, 0);
    EXPECT_EQ(product.lifetime.end, 0);
    EXPECT_EQ(attach.code, 0);
    EXPECT_EQ(info.enable, 0);
}

// Front ends build and compare records by aggregate initialisation, so the
// order of the fields is part of the interface: two text fields swapped would
// still compile and silently mix up, e.g., a product's id and its name.
TEST(ApiRecords, AggregateInitialisationFollowsTheFieldOrder)
{
    const ClientStatus client{1, "msg", {{"uuid", "u"}}};
    EXPECT_EQ(client.code, 1);
    EXPECT_EQ(client.message, "msg");
    EXPECT_EQ(client.details.at("uuid"), "u");

    const ProductStatus product{4, "msg", "id", "name", true, "serial", {{"k", "v"}}, {7, 8}};
    EXPECT_EQ(product.code, 4);
    EXPECT_EQ(product.message, "msg");
    EXPECT_EQ(product.id, "id");
    EXPECT_EQ(product.name, "name");
    EXPECT_TRUE(product.flag);
    EXPECT_EQ(product.serial, "serial");
    EXPECT_EQ(product.details.at("k"), "v");
    EXPECT_EQ(product.lifetime.start, 7);
    EXPECT_EQ(product.lifetime.end, 8);

    const AttachStatus attach{2, {"p"}, "msg", {{"downloading", "d"}}};
    EXPECT_EQ(attach.code, 2);
    EXPECT_EQ(attach.productIds, std::set<std::string>{"p"});
    EXPECT_EQ(attach.message, "msg");
    EXPECT_EQ(attach.details.at("downloading"), "d");

    const AutoAttachStatus autoAttach{3, {attach}, "msg", {{"k", "v"}}};
    EXPECT_EQ(autoAttach.code, 3);
    ASSERT_EQ(autoAttach.attaches.size(), 1u);
    EXPECT_EQ(autoAttach.attaches[0].message, "msg");
    EXPECT_EQ(autoAttach.message, "msg");
    EXPECT_EQ(autoAttach.details.at("k"), "v");

    const ServiceStatus service{1, "msg", {{"version", "v"}}};
    EXPECT_EQ(service.code, 1);
    EXPECT_EQ(service.message, "msg");
    EXPECT_EQ(service.details.at("version"), "v");

    const ConfigStatus config{1, {{{"server", "port"}, "443"}}, "value", "msg"};
    EXPECT_EQ(config.code, 1);
    EXPECT_EQ(config.options.at({"server", "port"}), "443");
    EXPECT_EQ(config.value, "value");
    EXPECT_EQ(config.message, "msg");

    const Repos::Status::Info info{"uri", {{"arch", {"amd64"}}}, -1, "suite", {"main"}};
    EXPECT_EQ(info.uri, "uri");
    EXPECT_EQ(info.options.at("arch"), std::set<std::string>{"amd64"});
    EXPECT_EQ(info.enable, -1);
    EXPECT_EQ(info.suite, "suite");
    EXPECT_EQ(info.components, std::set<std::string>{"main"});

    const Repos::Status repos{1, {{"name", info}}, "msg", {{"k", "v"}}};
    EXPECT_EQ(repos.code, 1);
    EXPECT_EQ(repos.repos.at("name").suite, "suite");
    EXPECT_EQ(repos.message, "msg");
    EXPECT_EQ(repos.details.at("k"), "v");
}

} // namespace
