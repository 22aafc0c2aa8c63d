import _zorvane
import zorvane


def test_package_reexports_the_extension():
    assert zorvane.__all__ == _zorvane.__all__
    for name in _zorvane.__all__:
        assert getattr(zorvane, name) is getattr(_zorvane, name)
    assert len(zorvane.Vocab.from_dict({b"a": 0, b"bc": 1})) == 2


def test_package_offers_the_unlisted_dynamic_classes():
    assert zorvane.DynamicConstraint is _zorvane.DynamicConstraint
    assert zorvane.DynamicConstraintState is _zorvane.DynamicConstraintState
    assert zorvane.VocabPartition is _zorvane.VocabPartition
    assert "DynamicConstraint" not in zorvane.__all__ and "VocabPartition" not in zorvane.__all__
