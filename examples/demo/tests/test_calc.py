import quorvel as qor

from calc import add, divide


def test_add():
    assert add(1, 2) == 3, "small numbers add up"


@qor.mark.parametrize("a, b, total", [(1, 1, 2), (2, 3, 5), (-1, 1, 0)])
def test_add_cases(a, b, total):
    assert add(a, b) == total, "sum matches"


def test_sum_of_fixture(numbers: qor.Fixture[list]):
    assert sum(numbers) == 6, "fixture values sum to 6"


def test_divide_by_zero():
    try:
        divide(1, 0)
    except ZeroDivisionError:
        return
    raise AssertionError("expected ZeroDivisionError")
