"""Drives the native test binary (worker pool and fatal report) under the
thread-count settings of the environment."""

import os
import re
import subprocess

import pytest

from support import UNDER_SANITIZER, online_cpus

BINARY = os.environ.get("ZORVA_NATIVE_TESTS", "")

pytestmark = pytest.mark.skipif(
    not BINARY or not os.access(BINARY, os.X_OK),
    reason="ZORVA_NATIVE_TESTS does not name the native test binary",
)

SUMMARY = re.compile(r"^(\d+) passed, (\d+) failed$", re.M)


def run_native(*args, **env):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("ZORVA_")}
    full_env.update(env)
    r = subprocess.run([BINARY, *args], capture_output=True, text=True, env=full_env, timeout=600)
    found = SUMMARY.findall(r.stdout)
    assert found, r.stdout + r.stderr
    passed, failed = map(int, found[-1])
    return r, passed, failed


@pytest.fixture(scope="module")
def case_count():
    """The number of native tests, from a plain run that must pass."""
    r, passed, failed = run_native()
    assert (r.returncode, failed) == (0, 0), r.stdout
    assert passed > 0
    assert r.stdout.rstrip().endswith(f"{passed} passed, 0 failed")
    return passed


def test_all_pass_with_default_settings(case_count):
    assert case_count > 1


@pytest.mark.parametrize("env,expected", [
    ({"ZORVA_NUM_THREADS": "3"}, 3),
    ({"ZORVA_THREADS": "5"}, 5),
    ({"ZORVA_NUM_THREADS": "2", "ZORVA_THREADS": "5"}, 2),   # the newer name wins
    ({"ZORVA_NUM_THREADS": "0", "ZORVA_THREADS": "5"}, 5),   # a non-positive count is ignored
    ({"ZORVA_NUM_THREADS": "abc", "ZORVA_THREADS": "4"}, 4),
    ({"ZORVA_NUM_THREADS": "0"}, None),
    ({"ZORVA_NUM_THREADS": "abc"}, None),
    ({"ZORVA_NUM_THREADS": "-2"}, None),
    ({"ZORVA_THREADS": ""}, None),
    ({"ZORVA_NUM_THREADS": "1"}, 1),                          # everything runs inline
], ids=lambda v: repr(v) if isinstance(v, dict) else str(v))
def test_thread_count_settings(case_count, env, expected):
    want = online_cpus() if expected is None else expected
    r, passed, failed = run_native(**env, ZORVA_EXPECT_THREADS=str(want))
    assert passed + failed == case_count
    assert (r.returncode, failed) == (0, 0), r.stdout


def test_single_named_test():
    r, passed, failed = run_native("thread_count_from_environment", ZORVA_NUM_THREADS="3", ZORVA_EXPECT_THREADS="3")
    assert (r.returncode, passed, failed) == (0, 1, 0), r.stdout


def test_slow_tests_run_when_named():
    # The releasing thread's tests that wait for it (seconds each) run once
    # here rather than in each run of the whole binary above.
    slow = ("kept_blocks_go_back_after_the_idle_period_with_no_call",
            "the_releasing_thread_never_spins_on_a_keeper_that_cannot_give_back",
            "a_deadline_brought_forward_wakes_the_releasing_thread")
    r, passed, failed = run_native(*slow)
    # Under the sanitizer the buffers come from the C heap, with no kept
    # blocks to test.
    assert (r.returncode, passed, failed) == (0, len(slow) - UNDER_SANITIZER, 0), r.stdout


def test_wrong_expectation_is_reported():
    # Shows that the expected count is really checked.
    r, passed, failed = run_native("thread_count_from_environment", ZORVA_NUM_THREADS="3", ZORVA_EXPECT_THREADS="4")
    assert r.returncode == 1
    assert (passed, failed) == (0, 1)
    assert "FAILED thread_count_from_environment" in r.stdout
