import asyncio

import quorvel as qor


@qor.mark.skip(reason="shows how a skipped test is reported")
def test_not_ready():
    assert False, "never runs"


async def test_async_sleep():
    await asyncio.sleep(0)
    assert True, "async tests run on asyncio"


@qor.mark.slow
def test_marked_slow():
    assert "quorvel".upper() == "QUORVEL", "upper-cases"
