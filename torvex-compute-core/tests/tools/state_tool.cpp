// Loads the compute state through the state store, as a restarted agent
// would, and prints "<public key of the loaded seed> <compute id>".

#include <iostream>

#include "torvex_base/nkey.hpp"
#include "torvex_compute_core/identity/state_store.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: state_tool STATE_FILE\n";
        return 2;
    }
    torvex_compute_core::ComputeStateStore store(argv[1], torvex_compute_core::make_keyring_seed_store());
    auto loaded = store.load_blocking();
    if (!loaded || !*loaded) {
        std::cerr << (loaded ? std::string("no state") : torvex_compute_core::compute_state_error_text(loaded.error()))
                  << "\n";
        return 1;
    }
    auto key = torvex_base::NKeyPair::from_seed((*loaded)->nkey_seed.expose());
    if (!key) {
        std::cerr << "the seed does not decode\n";
        return 1;
    }
    std::cout << key->public_key() << " " << (*loaded)->compute_id << "\n";
    return 0;
}
