/*
 * qxapi/scsi.h - small SCSI and file helpers that management programs use
 * beside the QX_ operations. They work on plain file descriptors that the
 * caller owns; none of them closes a descriptor.
 */
#ifndef QXAPI_SCSI_H
#define QXAPI_SCSI_H

#include <qxapi/types.h>

QX_EXTERN_C_BEGIN

/*
 * SendInquiryCommand - standard INQUIRY (12 00 00 00 FF 00) through SG_IO.
 * @fd:      address of an open SCSI generic descriptor.
 * @inquiry: receives up to 255 bytes of INQUIRY data.
 * @sense:   receives up to 4 bytes of sense data.
 *
 * Return: 0 when the ioctl and the SCSI command succeeded, 1 otherwise.
 */
QX_API QX_U8 SendInquiryCommand(int* fd, QX_U8 inquiry[255], QX_U8* sense);

/*
 * APIReadFromFile - read up to @len bytes from @fd into @buf.
 * @readBytes: receives the count read, or -1 on error (also for a NULL @buf
 *             with @len above 0, when nothing is read); may be NULL.
 *
 * Return: 0, always.
 */
QX_API QX_U8 APIReadFromFile(int fd, void* buf, QX_U32 len, int* readBytes);

/*
 * APIGetFileLen - size of the file behind @fd; the position is left at the
 * start of the file.
 *
 * Return: the size in bytes (0 when it cannot be found).
 */
QX_API QX_U32 APIGetFileLen(int fd);

/*
 * APIFileSeek - move the position of @fd (@whence as for lseek).
 *
 * Return: the new position.
 */
QX_API QX_U32 APIFileSeek(int fd, QX_U32 offset, int whence);

/*
 * onlycharandnum - name check of VD and DG names.
 *
 * Return: 1; every name is accepted on this platform.
 */
QX_API QX_BOOLEAN onlycharandnum(const char* startPos);

QX_EXTERN_C_END

#endif /* QXAPI_SCSI_H */
