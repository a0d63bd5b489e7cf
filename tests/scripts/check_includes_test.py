#!/usr/bin/env python3
"""Runs scripts/check-includes over small trees laid out in a temporary folder: one including
file and one included file per case, and what the check must say about the include."""

import importlib.machinery
import importlib.util
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "scripts" / "check-includes"

# (including file, what it includes, the rule's words it must print, or None when allowed)
CASES = [
    # common and platform sit below everything.
    ("common/json.cpp", "common/files.h", None),
    ("common/json.cpp", "platform/keychain/keychain.h", "common/ includes only common/"),
    ("platform/power/power.cpp", "platform/x11/x11.h", None),
    ("platform/power/power.cpp", "common/process.h", None),
    ("platform/power/power.cpp", "daemon/src/core/log.h", "platform/ includes only common/"),
    ("platform/input/input.cpp", "Mac/Core/AppLog.h", "platform/ includes only common/"),
    # The two programs never include each other, not even from their tests.
    ("daemon/src/live/live.cpp", "Mac/Core/AppLog.h", "never include each other"),
    ("Mac/Files/FileRoutes.cpp", "daemon/src/http/http.h", "never include each other"),
    ("Mac/Files/FileRoutes_test.cpp", "daemon/src/http/http.h", "never include each other"),
    # The daemon's folders, in order.
    ("daemon/src/http/http.cpp", "daemon/src/core/log.h", None),
    ("daemon/src/core/log.cpp", "daemon/src/http/http.h", "may not include http/"),
    ("daemon/src/http/responses.cpp", "daemon/src/server/server.h", "may not include server/"),
    ("daemon/src/state/migrate.cpp", "daemon/src/security/auth.h", "may not include security/"),
    ("daemon/src/security/auth.cpp", "daemon/src/state/settings_store.h", None),
    ("daemon/src/security/auth.cpp", "daemon/src/live/live.h", "may not include live/"),
    ("daemon/src/live/live.cpp", "daemon/src/security/auth.h", None),
    ("daemon/src/live/live.cpp", "daemon/src/server/server.h", "may not include server/"),
    ("daemon/src/server/server.cpp", "daemon/src/main.cpp", "may not include main.cpp"),
    ("daemon/src/server/routes.cpp", "daemon/src/live/live.h", None),
    # No feature reaches the composition root, not even its services or start-up facts.
    ("daemon/src/live/live.cpp", "daemon/src/server/services.h", "may not include server/"),
    ("daemon/src/pairing/pair_routes.cpp", "daemon/src/server/startup.h", "may not include server/"),
    ("daemon/src/live/live.cpp", "daemon/src/server/startup.h", "may not include server/"),
    # A feature uses another's public header, never its routes.
    ("daemon/src/live/live.cpp", "daemon/src/files/files.h", None),
    ("daemon/src/live/live.cpp", "daemon/src/files/file_routes.h", "routes header"),
    ("daemon/src/files/files.cpp", "daemon/src/files/file_routes.h", None),
    ("daemon/src/server/routes.cpp", "daemon/src/files/file_routes.h", None),
    ("daemon/src/main.cpp", "daemon/src/security/pair_routes.h", None),
    # The app's folders, in order.
    ("Mac/Model/AppModel.cpp", "Mac/Core/AppLog.h", None),
    ("Mac/Core/Runtime.cpp", "Mac/Model/AppModel.h", "may not include Model/"),
    ("Mac/Files/FileRoutes.cpp", "Mac/API/LocalAPI.h", None),
    ("Mac/Files/FileRoutes.cpp", "Mac/UI/MenuBar/MenuBar.h", "may not include UI/"),
    ("Mac/Terminal/Backends/Tmux.cpp", "Mac/UI/Settings/Pane.h", "may not include UI/"),
    ("Mac/API/LocalAPI.cpp", "Mac/Files/FileRoutes.h", "routes header"),
    ("Mac/UI/MenuBar/MenuBar.cpp", "Mac/Model/AppModel.h", None),
    ("Mac/AppRoutes.cpp", "Mac/Files/FileRoutes.h", None),
    ("Mac/SystemServices.cpp", "Mac/Screen/StreamServer.h", None),
    ("Mac/UI/MenuBar/MenuBar.cpp", "Mac/AppRoutes.h", "may not include the app's entry"),
    # Production code never reaches into tests; tests reach anything of their own side.
    ("daemon/src/live/live.cpp", "tests/support/temp_home.h", "never includes tests/"),
    ("platform/capture/capture_x11.cpp", "platform/capture/testing/xvfb.h", "never includes"),
    ("Mac/Files/FileRoutes.cpp", "Mac/Files/testing/FileRoutesTesting.h", "never includes"),
    ("daemon/src/core/log.cpp", "daemon/src/core/log_test.h", "never includes"),
    ("daemon/src/core/log_test.cpp", "daemon/src/server/server.h", None),
    ("daemon/src/core/log_test.cpp", "tests/support/temp_home.h", None),
    ("platform/defaults/defaults_test.cpp", "tests/support/temp_home.h", None),
    ("Mac/Files/FileRoutes_test.cpp", "platform/capture/testing/xvfb.h", None),
    ("tests/e2e/files_test.cpp", "Mac/Files/FileRoutes.h", None),
    ("tests/e2e/files_test.cpp", "daemon/src/files/file_routes.h", None),
    ("bench/bench_forward.cpp", "daemon/src/app_link/forward.h", None),
]

# (file, its system include, the rule's words it must print, or None when allowed)
SYSTEM_CASES = [
    ("Mac/UI/MenuBar/MenuBar.cpp", "QSystemTrayIcon", None),
    ("Mac/TavloMacApp.cpp", "QApplication", None),
    ("Mac/Model/AppModel.cpp", "QApplication", "Qt Widgets"),
    ("Mac/Files/FileRoutes.cpp", "QtWidgets/QWidget", "Qt Widgets"),
    ("daemon/src/http/http.cpp", "boost/beast/http.hpp", None),
    ("daemon/src/http/http.h", "boost/beast/http.hpp", "Boost.Beast header"),
    ("daemon/src/http/http2.h", "boost/beast/ssl/ssl_stream.hpp", None),
    ("daemon/src/http/http.h", "boost/asio/awaitable.hpp", None),
    ("Mac/Model/AppModel.h", "QObject", None),
    ("Mac/Model/AppModel.h", "QString", "Qt header"),
    ("Mac/Model/AppModel.h", "QMetaObject", "Qt header"),
    ("Mac/Screen/Encoder.h", "libavcodec/avcodec.h", "FFmpeg header"),
    ("Mac/Screen/Encoder.cpp", "libavcodec/avcodec.h", None),
    ("Mac/Model/AppModelTesting.h", "QCoreApplication", None),
    ("tests/phone/video_decoder.h", "libavcodec/avcodec.h", None),
]


def load_check():
    loader = importlib.machinery.SourceFileLoader("check_includes", str(CHECK))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


check_includes = load_check()


def lay_out(root, files):
    for path, text in files.items():
        (Path(root) / path).parent.mkdir(parents=True, exist_ok=True)
        (Path(root) / path).write_text(text)


class CheckIncludesTest(unittest.TestCase):
    def check_one(self, source, line, expected, target=None):
        """Lays out `source` holding `line` (and `target`, the file it names, when given) and
        checks what the rules say of it."""
        with tempfile.TemporaryDirectory() as root:
            files = {source: "// first line\n" + line + "\n"}
            if target:
                files[target] = ""
            lay_out(root, files)
            check_includes.ROOT = Path(root)
            violations = check_includes.check([source])
            if expected is None:
                self.assertEqual(violations, [])
            else:
                self.assertEqual(len(violations), 1, violations)
                self.assertTrue(violations[0].startswith(f"{source}:2: "), violations)
                self.assertIn(expected, violations[0])

    def test_project_includes(self):
        for source, target, expected in CASES:
            with self.subTest(source=source, target=target):
                self.check_one(source, f'#include "{target}"', expected, target)

    def test_system_includes(self):
        for source, target, expected in SYSTEM_CASES:
            with self.subTest(source=source, target=target):
                self.check_one(source, f"#include <{target}>", expected)

    def test_a_quoted_include_of_no_project_file_is_a_library_header(self):
        self.check_one("daemon/src/http/http.h", '#include "boost/beast/http.hpp"',
                       "Boost.Beast header")
        self.check_one("daemon/src/core/log.cpp", '#include "spdlog/spdlog.h"', None)

    def test_a_program_file_outside_a_folder_is_reported_once(self):
        for source, program in (("daemon/src/routes.cpp", "daemon"), ("Mac/AppServices.cpp", "app"),
                                ("Mac/AppServices_test.cpp", "app")):
            with self.subTest(source=source), tempfile.TemporaryDirectory() as root:
                lay_out(root, {source: '#include "common/a.h"\n#include "common/b.h"\n',
                               "common/a.h": "", "common/b.h": ""})
                check_includes.ROOT = Path(root)
                self.assertEqual(check_includes.check([source]), [
                    f"{source}:1: every file of {program} sits in a folder, but for its entry and "
                    "composition root"])

    def test_every_violation_is_listed_and_the_rest_are_not(self):
        with tempfile.TemporaryDirectory() as root:
            files = {
                "common/a.cpp": '#include "common/a.h"\n  #  include "daemon/src/core/log.h"\n',
                "common/a.h": "",
                "daemon/src/core/log.h": '// #include "Mac/Core/AppLog.h" in a comment\n',
                "Mac/Core/AppLog.h": "",
                "daemon/src/core/log.cpp": '#include "Mac/Core/AppLog.h"\n#include <vector>\n',
            }
            lay_out(root, files)
            done = subprocess.run([sys.executable, str(CHECK), "--root", root, *files],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stdout.splitlines(), [
                "common/a.cpp:2: common/ includes only common/",
                "daemon/src/core/log.cpp:1: the daemon and the app never include each other",
            ])

    def run_check(self, files):
        with tempfile.TemporaryDirectory() as root:
            lay_out(root, files)
            return subprocess.run([sys.executable, str(CHECK), "--root", root, *files],
                                  capture_output=True, text=True)

    def test_an_include_loop_between_folders_is_reported_once_with_its_folders(self):
        loops = self.run_check({
            # Two daemon features that include each other.
            "daemon/src/alpha/a.h": "",
            "daemon/src/alpha/a.cpp": '#include "daemon/src/alpha/a.h"\n'
                                      '#include "daemon/src/beta/b.h"\n',
            "daemon/src/beta/b.h": '#pragma once\n#include "daemon/src/alpha/a.h"\n',
            # Three app folders in a ring, one link through a header.
            "Mac/Media/Audio.h": '#include "Mac/Screen/Stream.h"\n',
            "Mac/Screen/Stream.h": "",
            "Mac/Screen/Stream.cpp": '#include "Mac/Screen/Stream.h"\n'
                                     '#include "Mac/Clipboard/Watch.h"\n',
            "Mac/Clipboard/Watch.h": "",
            "Mac/Clipboard/Watch.cpp": '#include "Mac/Media/Audio.h"\n',
            # Two folders of UI/ count as folders of their own.
            "Mac/UI/Common/Style.h": '#include "Mac/UI/Settings/Pane.h"\n',
            "Mac/UI/Settings/Pane.h": '#include "Mac/UI/Common/Style.h"\n',
        })
        self.assertEqual(loops.returncode, 1)
        self.assertEqual(loops.stdout.splitlines(), [
            "Mac/Clipboard/Watch.cpp:1: folders include each other in a loop: "
            "Mac/Clipboard/ -> Mac/Media/ -> Mac/Screen/ -> Mac/Clipboard/",
            "Mac/UI/Common/Style.h:1: folders include each other in a loop: "
            "Mac/UI/Common/ -> Mac/UI/Settings/ -> Mac/UI/Common/",
            "daemon/src/alpha/a.cpp:2: folders include each other in a loop: "
            "daemon/src/alpha/ -> daemon/src/beta/ -> daemon/src/alpha/",
        ])

    def test_folders_in_one_direction_and_tests_reaching_back_make_no_loop(self):
        clean = self.run_check({
            "daemon/src/core/log.h": "",
            "daemon/src/alpha/a.cpp": '#include "daemon/src/beta/b.h"\n'
                                      '#include "daemon/src/core/log.h"\n',
            "daemon/src/beta/b.h": '#include "daemon/src/core/log.h"\n',
            "daemon/src/beta/b_test.cpp": '#include "daemon/src/alpha/a.cpp"\n',
            "Mac/Core/Frames.h": "",
            "Mac/Media/Audio.h": '#include "Mac/Core/Frames.h"\n',
            "Mac/Screen/Stream.cpp": '#include "Mac/Media/Audio.h"\n',
            "Mac/Media/Audio_test.cpp": '#include "Mac/Screen/Stream.cpp"\n',
            "Mac/Media/testing/FakeStream.h": '#include "Mac/Screen/Stream.cpp"\n',
            "Mac/UI/Settings/Pane.cpp": '#include "Mac/UI/Common/Style.h"\n',
            "Mac/UI/Common/Style.h": '#include "Mac/Media/Audio.h"\n',
        })
        self.assertEqual((clean.returncode, clean.stdout), (0, ""))


if __name__ == "__main__":
    unittest.main()
