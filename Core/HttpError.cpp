/*
 * Throws the status exception that ReplyOnError turns into a reply.
 */
#include "Core/HttpError.h"

void RaiseHttpError(int32_t Code, const std::string &Message) {
  throw ECoreHttpException(Code, Message);
}
