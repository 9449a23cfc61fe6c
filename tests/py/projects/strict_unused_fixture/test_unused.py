def test_alone():
    assert True, "nothing needed"
