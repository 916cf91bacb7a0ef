// Float instance of QFXMatrix<T>.
#include "engine/imgmath/QFXMatrixImpl.h"

template class QFXMatrix<float>;
