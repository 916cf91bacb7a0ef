// Integer instances of QFXMatrix<T>.
#include "engine/imgmath/QFXMatrixImpl.h"

// Each line emits all members for one type, matching an extern declaration in QFXMatrix.h.
template class QFXMatrix<unsigned char>;
template class QFXMatrix<short>;
template class QFXMatrix<unsigned short>;
template class QFXMatrix<int>;
template class QFXMatrix<unsigned int>;
template class QFXMatrix<unsigned long>;
