// The number-protocol slots of Array (arithmetic, power, unary and in-place
// operators), which the class definition lists beside its other slots.
#pragma once
#include <Python.h>

namespace zorva::arr {

PyObject* nb_add(PyObject* left, PyObject* right);
PyObject* nb_subtract(PyObject* left, PyObject* right);
PyObject* nb_multiply(PyObject* left, PyObject* right);
PyObject* nb_true_divide(PyObject* left, PyObject* right);
PyObject* nb_power(PyObject* left, PyObject* right, PyObject* modulus);
PyObject* nb_negative(PyObject* self);
PyObject* nb_positive(PyObject* self);
PyObject* nb_absolute(PyObject* self);
PyObject* nb_inplace_add(PyObject* self, PyObject* other);
PyObject* nb_inplace_subtract(PyObject* self, PyObject* other);
PyObject* nb_inplace_multiply(PyObject* self, PyObject* other);
PyObject* nb_inplace_true_divide(PyObject* self, PyObject* other);

}  // namespace zorva::arr
