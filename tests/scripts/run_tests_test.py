#!/usr/bin/env python3
"""Runs scripts/run-tests over a small CTest project laid out in a temporary folder, with a test
that fails once and then passes, one that always fails, and one whose own output looks like
CTest's log."""

import subprocess
import tempfile
import unittest
from pathlib import Path

RUN_TESTS = Path(__file__).resolve().parents[2] / "scripts" / "run-tests"

# Each test counts its runs in a file of its own; `fails` is how many first runs fail.
PROJECT = """
cmake_minimum_required(VERSION 3.25)
project(retries NONE)
enable_testing()
function(counted name fails)
  add_test(NAME ${name} COMMAND sh -c
    "n=$(cat runs-${name} 2>/dev/null || echo 0); n=$((n+1)); echo $n > runs-${name}; [ $n -gt ${fails} ]")
endfunction()
counted(steady 0)
counted(flaky_once 1)
counted(flaky_twice 2)
counted(broken 99)
# Passes at once, but prints lines that look like CTest's log of a failed attempt of its own.
add_test(NAME noisy COMMAND sh -c "printf 'Test Failed.\\\\n1/5 Testing: noisy\\\\n'")
"""


def run_project(*ctest_args):
    with tempfile.TemporaryDirectory() as root:
        (Path(root) / "CMakeLists.txt").write_text(PROJECT)
        build = Path(root) / "build"
        subprocess.run(["cmake", "-S", root, "-B", str(build)], check=True,
                       capture_output=True)
        return subprocess.run([str(RUN_TESTS), str(build), *ctest_args], capture_output=True,
                              text=True)


class RunTestsTest(unittest.TestCase):
    def test_names_the_tests_that_passed_only_on_a_retry(self):
        done = run_project("-j", "3", "--repeat", "until-pass:3")
        self.assertNotEqual(done.returncode, 0, "broken never passes")
        report = done.stdout.split("Tests that passed only on a retry")[-1]
        self.assertIn("  flaky_once (passed on attempt 2)\n", report)
        self.assertIn("  flaky_twice (passed on attempt 3)\n", report)
        for name in ("steady", "broken", "noisy"):
            self.assertNotIn(name, report)
        self.assertEqual(done.stdout.rstrip().splitlines()[-1],
                         "80% tests passed, 1 tests failed out of 5")

    def test_a_clean_run_says_none_and_ends_with_the_summary(self):
        done = run_project("-R", "steady|noisy", "--repeat", "until-pass:3")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("Tests that passed only on a retry: none\n", done.stdout)
        self.assertEqual(done.stdout.rstrip().splitlines()[-1],
                         "100% tests passed, 0 tests failed out of 2")

    def test_without_retries_a_failure_is_no_retry(self):
        done = run_project("-R", "flaky_once")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Tests that passed only on a retry: none\n", done.stdout)
        self.assertEqual(done.stdout.rstrip().splitlines()[-1],
                         "0% tests passed, 1 tests failed out of 1")


if __name__ == "__main__":
    unittest.main()
