import quorvel
import quorvel as qor


def test_add_cases():
    assert 1 + 1 == 2


@qor.mark.slow
def test_add(db: qor.Fixture[dict]):
    assert db == {}


@qor.mark.db
@qor.mark.parametrize("n", [1, 2])
def test_param(n, db: qor.Fixture[dict]):
    assert n in (1, 2)


class TestUsers:
    @quorvel.mark.db
    async def test_create(self, clock: qor.Fixture[float]):
        assert clock == 0.0

    def test_delete(self):
        pass
