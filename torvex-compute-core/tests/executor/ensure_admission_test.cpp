// ensure_instance's first decisions over every kind of observation: keep,
// start, refuse or replace the existing container, and why.

#include <gtest/gtest.h>

#include "torvex_compute_core/docker/ensure_admission.hpp"
#include "torvex_compute_core/docker/primitives.hpp"

namespace torvex_compute_core::docker {
namespace {

using Obs = ContainerObservation;

RuntimeContractEntry desk_entry() {
    RuntimeContractEntry e{.instance_id = "11111111-2222-3333-4444-555555555555"};
    e.kind = InstanceKind::desk;
    e.slug = "alpha";
    e.workload = WorkloadSpawn{"127.0.0.1:5000/torvex/desk:1"};
    e.data_volume = "/data";
    return e;
}

const std::string& wanted() {
    static const std::string identity = format_workload_identity(desk_entry(), desk_entry().workload->oci_reference);
    return identity;
}

provenance::ProvenanceKeyState loaded_key() { return provenance::ProvenanceKey{}; }

Obs stopped(HardwareDrift drift, std::optional<std::string> identity, bool state_file_missing = false) {
    return Obs{Obs::Stopped{std::move(drift), std::move(identity), state_file_missing}};
}

// What a case expects: an admission, or the error text it fails with.
using Expected = std::variant<Admission, std::string>;

struct Case {
    const char* what;
    Obs observation;
    provenance::ProvenanceKeyState key;
    Expected expected;
};

const std::string kHeld =
    "the container of instance 11111111-2222-3333-4444-555555555555 is held: it is not what this Compute created "
    "it as (see the daemon log), so it is neither started nor removed until a person looks";

TEST(EnsureAdmission, EachObservationIsKeptStartedRefusedOrReplaced) {
    const std::vector<Case> cases = {
        {"running current", Obs{Obs::Running{wanted()}}, loaded_key(), Admission{KeepRunning{}}},
        {"unhealthy current runs, untouched", Obs{Obs::Unhealthy{wanted()}}, loaded_key(), Admission{KeepRunning{}}},
        // Keeping or starting a current container needs no key: only a create signs.
        {"running current without a key", Obs{Obs::Running{wanted()}}, provenance::NotLoaded{},
         Admission{KeepRunning{}}},
        {"stopped current is started", stopped({}, wanted()), provenance::Failed{"bad"}, Admission{StartExisting{}}},
        {"stopped with a missing device", stopped({HardwareDrift::Waiting{"/dev/kvm"}}, wanted()), loaded_key(),
         std::string("/dev/kvm is missing on this host; the container is rebuilt without it at the first pass a "
                     "minute or more from now if it is still missing")},
        {"drifted is rebuilt", stopped({HardwareDrift::Recreate{"the GPU went away"}}, wanted()), loaded_key(),
         Admission{CreateNew{"the GPU went away"}}},
        {"drifted with an empty reason", stopped({HardwareDrift::Recreate{""}}, wanted()), loaded_key(),
         Admission{CreateNew{""}}},
        {"never enrolled is rebuilt", stopped({}, wanted(), true), loaded_key(),
         Admission{CreateNew{"it exited without ever enrolling; a fresh grant comes with the new one"}}},
        {"held running", Obs{Obs::Running{wanted() + " provenance=held"}}, loaded_key(), kHeld},
        {"held stopped", stopped({}, wanted() + " provenance=held"), loaded_key(), kHeld},
        {"held is refused before the key", Obs{Obs::Unhealthy{"x:1 provenance=held"}}, provenance::NotLoaded{}, kHeld},
        {"another image", stopped({}, std::string("127.0.0.1:5000/torvex/desk:0 network slug=alpha volume=/data")),
         loaded_key(),
         Admission{CreateNew{"its image is 127.0.0.1:5000/torvex/desk:0, the contract pins 127.0.0.1:5000/torvex/desk:1"}}},
        {"names no image", Obs{Obs::Running{std::nullopt}}, loaded_key(), Admission{CreateNew{"it names no image"}}},
        {"absent", Obs{Obs::Absent{}}, loaded_key(), Admission{CreateNew{std::nullopt}}},
        {"unserved", Obs{Obs::Unserved{}}, loaded_key(), Admission{CreateNew{std::nullopt}}},
        {"blocked by the owner", Obs{Obs::ExecutionOff{}}, loaded_key(),
         std::string("container execution is blocked on this machine; the Instance is not started")},
        {"create without a key", Obs{Obs::Absent{}}, provenance::NotLoaded{},
         std::string("creates are held on this Compute: this Compute's provenance key is not loaded")},
        {"create with a key that failed", Obs{Obs::Absent{}}, provenance::Failed{"the key file is not this user's"},
         std::string("creates are held on this Compute: the key file is not this user's")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = admit_instance(desk_entry(), c.observation, c.key);
        if (const auto* text = std::get_if<std::string>(&c.expected)) {
            ASSERT_FALSE(got) << "admitted";
            EXPECT_EQ(got.error().message, *text);
            EXPECT_EQ(got.error().reason, std::nullopt);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, std::get<Admission>(c.expected));
        }
    }
}

TEST(EnsureAdmission, AnEntryWithoutWorkloadIsNeverServed) {
    auto entry = desk_entry();
    entry.workload.reset();
    for (const Obs& o : {Obs{Obs::Absent{}}, Obs{Obs::Running{wanted()}}, stopped({}, wanted())}) {
        auto got = admit_instance(entry, o, loaded_key());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, "the container runtime does not serve Host Access");
    }
}

TEST(EnsureAdmission, TheShapeReasonListsWhatWasAddedThenWhatWentEachSorted) {
    EXPECT_EQ(rebuild_reason(Obs{Obs::Running{"img b c"}}, "img a b"), "the contract changed its shape (+a -c)");
    EXPECT_EQ(rebuild_reason(Obs{Obs::Unhealthy{"img z y"}}, "img b a"), "the contract changed its shape (+a +b -y -z)");
    // Only the image part differs: the image reason, not the shape.
    EXPECT_EQ(rebuild_reason(stopped({}, std::string("old a")), "new a"), "its image is old, the contract pins new");
    // Nothing observed: nothing to rebuild.
    EXPECT_EQ(rebuild_reason(Obs{Obs::Absent{}}, "img"), std::nullopt);
    EXPECT_EQ(rebuild_reason(Obs{Obs::Unserved{}}, "img"), std::nullopt);
}

TEST(EnsureAdmission, IdentityPartsSplitAtSingleSpaces) {
    auto [image, words] = identity_parts("reg/x:1 network slug=a env=3");
    EXPECT_EQ(image, "reg/x:1");
    EXPECT_EQ(words, (std::set<std::string>{"env=3", "network", "slug=a"}));
    EXPECT_EQ(set_difference({"a", "b", "c"}, {"b"}), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(identity_parts("img").second, std::set<std::string>{});
    // Runs of spaces and spaces at the end hold no word.
    EXPECT_EQ(identity_parts("img  network   slug=a ").second, (std::set<std::string>{"network", "slug=a"}));
    EXPECT_EQ(identity_parts("img ").second, std::set<std::string>{});
    EXPECT_EQ(identity_parts(" network").first, "");
    EXPECT_EQ(rebuild_reason(Obs{Obs::Running{"img  a"}}, "img a b"), "the contract changed its shape (+b)");
}

}  // namespace
}  // namespace torvex_compute_core::docker
