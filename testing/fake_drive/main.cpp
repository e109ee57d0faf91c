// zorvik-fake-drive: the fake drive service and identity provider as a program, for local runs.
// Prints its base address alone on the first line of standard output, then serves until
// SIGINT or SIGTERM. The control surface is under /_control/ on the same port. With --state FILE
// the account, the tree and the sign-ins outlive a restart (see FakeDrive for the files beside
// FILE). Exits with 3 when another program holds the port, so that a script can say so. With
// --while-locked FILE it also stops by itself once no other process holds a lock on FILE: the
// programs that use it hold one (shared), so that it serves as long as one of them runs.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "fake_drive/fake_drive.hpp"

namespace {

using zorvik::testing::FakeDrive;
using zorvik::testing::FakeDriveOptions;
using zorvik::testing::FakeRelease;
using zorvik::testing::kPersonalSpace;

constexpr std::string_view kUsage =
    "usage : zorvik-fake-drive [--address ADRESSE] [--port PORT] [--part-size OCTETS] [--no-demo] [--state FICHIER]\n"
    "                          [--release-version VERSION --release-package FICHIER --release-signature FICHIER\n"
    "                           [--release-notes TEXTE]]\n"
    "  --address    adresse d'écoute (défaut 127.0.0.1)\n"
    "  --port       port d'écoute (défaut 0 : choisi par le système)\n"
    "  --part-size  taille des parts d'upload chunké annoncée aux clients\n"
    "  --no-demo    ne pas créer le compte de démonstration\n"
    "  --state      garder le compte, les fichiers et les sessions dans ce fichier d'un lancement à l'autre\n"
    "               (repris s'il existe, récrit à chaque changement ; le même port garde les sessions valides ;\n"
    "               les contenus dans le dossier FICHIER.contents, le verrou et l'adresse dans FICHIER.lock)\n"
    "  --release-*  publier une mise à jour : sa version, son paquet, sa signature minisign, ses notes\n"
    "  --while-locked FICHIER\n"
    "               s'arrêter dès que plus aucun autre processus ne tient de verrou (flock) sur ce fichier\n";

// A small account that makes a first sign-in show something in each space.
void seed_demo(FakeDrive& drive) {
    drive.add_organisation("atelier-boreal", "Atelier Boréal");
    drive.add_file_at(kPersonalSpace, "Lisez-moi.txt", "Bienvenue dans Zorvik Fichiers.\n");
    drive.add_file_at(kPersonalSpace, "Documents/Notes de réunion.md",
                      "# Réunion du lundi\n\n- Budget validé\n- Prochaine étape : maquettes\n");
    drive.add_file_at(kPersonalSpace, "Documents/Factures/2024-03.csv", "date;montant\n2024-03-01;120,50\n");
    drive.add_folder_at(kPersonalSpace, "Photos");
    drive.add_file_at("atelier-boreal", "Projets/Plan 2025.txt", "Objectifs de l’année.\n");
    const std::string shared = drive.add_folder_at("atelier-boreal", "Charte graphique");
    drive.add_file_at("atelier-boreal", "Charte graphique/Couleurs.txt", "Bleu nuit, sable, blanc cassé.\n");
    drive.set_role(shared, "reader", true);
}

bool is_loopback(const std::string& address) {
    return address == "127.0.0.1" || address == "::1" || address == "localhost" || address.starts_with("127.");
}

constexpr int kPortTaken = 3;  // the exit status when another program holds the port

}  // namespace

int main(int argc, char** argv) {
    FakeDriveOptions options;
    options.threads = 4;
    bool demo = true;
    std::optional<FakeRelease> release;
    std::string package_path, signature_path, users_lock;
    auto read_whole = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("lecture impossible : " + path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << fmt::format("valeur manquante après {}\n{}", arg, kUsage);
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (arg == "--address") {
                options.address = value();
            } else if (arg == "--port") {
                const int port = std::stoi(value());
                if (port < 0 || port > 65535) throw std::out_of_range("port");
                options.port = static_cast<std::uint16_t>(port);
            } else if (arg == "--part-size") {
                options.part_size = std::stoull(value());
            } else if (arg == "--release-version") {
                if (!release) release.emplace();
                release->version = value();
            } else if (arg == "--release-notes") {
                if (!release) release.emplace();
                release->notes = value();
            } else if (arg == "--release-package") {
                package_path = value();
            } else if (arg == "--release-signature") {
                signature_path = value();
            } else if (arg == "--state") {
                options.state_file = value();
            } else if (arg == "--while-locked") {
                users_lock = value();
            } else if (arg == "--no-demo") {
                demo = false;
            } else if (arg == "--help" || arg == "-h") {
                std::cout << kUsage;
                return 0;
            } else {
                std::cerr << fmt::format("argument inconnu : {}\n{}", arg, kUsage);
                return 2;
            }
        } catch (const std::exception&) {
            std::cerr << fmt::format("valeur invalide pour {}\n{}", arg, kUsage);
            return 2;
        }
    }
    if (options.address == "localhost") options.address = "127.0.0.1";
    if (release) {
        if (release->version.empty() || package_path.empty() || signature_path.empty()) {
            std::cerr << "une mise à jour demande --release-version, --release-package et --release-signature\n"
                      << kUsage;
            return 2;
        }
        try {
            release->package = read_whole(package_path);
            release->signature = read_whole(signature_path);
        } catch (const std::exception& e) {
            std::cerr << e.what() << '\n';
            return 1;
        }
        release->file_name = std::filesystem::path(package_path).filename().string();
    }

    // Opened before anything is served: a file that cannot be opened stops the start.
    int users_fd = -1;
    if (!users_lock.empty()) {
        users_fd = ::open(users_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (users_fd < 0) {
            std::cerr << fmt::format("ouverture impossible de {} : {}\n", users_lock, std::strerror(errno));
            return 1;
        }
    }

    // The serving threads inherit this mask, so the signals reach sigwait below only.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::optional<FakeDrive> drive;
    try {
        drive.emplace(options);
        drive->start();
        // A kept state already holds the demo account, as the user left it.
        if (demo && !drive->restored_state()) seed_demo(*drive);
        if (release) drive->publish_release(std::move(*release));
    } catch (const zorvik::testing::AddressInUse& e) {
        std::cerr << e.what() << '\n';
        return kPortTaken;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    std::cout << drive->base_url() << std::endl;
    if (!is_loopback(options.address)) {
        std::cerr << "attention : la surface de contrôle /_control/ est joignable hors de cette machine\n";
    }
    std::cerr << fmt::format("zorvik-fake-drive à l’écoute sur {} (compte de démonstration : {})\n", drive->base_url(),
                             demo || drive->restored_state() ? drive->user().email : "aucun");
    if (!options.state_file.empty()) {
        std::cerr << fmt::format("état {} {}\n", drive->restored_state() ? "repris de" : "gardé dans",
                                 options.state_file);
    }

    if (users_fd >= 0) {
        // The lock, taken whole once nobody else holds one, stays taken until the process ends,
        // after the state's own lock is let go: whoever waits for it finds the service gone.
        std::thread([users_fd, users_lock] {
            int locked;
            do {
                locked = ::flock(users_fd, LOCK_EX);
            } while (locked != 0 && errno == EINTR);
            if (locked == 0) {
                std::cerr << fmt::format("plus aucun utilisateur ne tient {}\n", users_lock);
            } else {
                std::cerr << fmt::format("attente impossible du verrou {} : {}\n", users_lock, std::strerror(errno));
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }

    int received = 0;
    sigwait(&signals, &received);
    std::cerr << "arrêt du faux service\n";
    drive->stop();
    return 0;
}
