// The records are the front end's whole vocabulary: plain aggregates with
// fixed code numbers, and 32-bit enumerations passed by value.
#include "morvek-subscription/records.h"

#include <gtest/gtest.h>

#include <cstdint>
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

} // namespace
