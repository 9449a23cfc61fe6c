import unittest

from ledger import Ledger


class AccountTests(unittest.TestCase):
    def setUp(self):
        self.ledger = Ledger(currency="EUR")

    def testOpenStartsAtZero(self):
        self.ledger.open("carol")
        self.assertEqual(self.ledger.balances["carol"], 0)

    def test_open_twice_is_refused(self):
        self.ledger.open("carol")
        with self.assertRaises(ValueError):
            self.ledger.open("carol")

    @unittest.skip("accounts cannot be renamed yet")
    def test_rename(self):
        self.ledger.rename("carol", "caroline")
