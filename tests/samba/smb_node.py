"""A node of a multi-node system, as the Samba rows need one.

It speaks SMB2/3 to the file server over impacket's connection, but builds
its own CREATE, LOCK, READ, WRITE and oplock-break acknowledgment requests
and reads every answer itself: impacket's own calls drop the oplock level
the server granted, have no working byte-range lock, and keep a break
notification to themselves instead of letting the node answer it.

One thread at a time uses a node.
"""

import collections
import select
import time

from impacket import smb3structs as smb2
from impacket.smbconnection import SMBConnection

# A notification that the server sends unasked carries this message id.
UNSOLICITED = 0xFFFFFFFFFFFFFFFF
STATUS_SUCCESS = 0
STATUS_PENDING = 0x00000103
STATUS_FILE_CLOSED = 0xC0000128

BATCH = smb2.SMB2_OPLOCK_LEVEL_BATCH

READ_WRITE = smb2.FILE_READ_DATA | smb2.FILE_WRITE_DATA | smb2.FILE_READ_ATTRIBUTES
SHARE_ALL = smb2.FILE_SHARE_READ | smb2.FILE_SHARE_WRITE | smb2.FILE_SHARE_DELETE


class SmbError(Exception):
    def __init__(self, command, status):
        super().__init__("%s answered status 0x%08x" % (command, status))
        self.status = status


class Handle:
    def __init__(self, file_id, oplock):
        self.file_id = file_id  # the 16 bytes of SMB2_FILEID
        self.oplock = oplock    # the level the server granted


class Break:
    def __init__(self, file_id, level, at):
        self.file_id = file_id
        self.level = level  # the level the server breaks the oplock to
        self.at = at        # time.monotonic() when it came


class Node:
    """A logged-in connection to one share.

    `answer_breaks` says what the node does with an oplock break that comes
    while it waits for another answer: True acknowledges it at once, as a
    client with nothing cached does; False keeps it for `next_break`.
    """

    def __init__(self, port, user, password, share, answer_breaks=False):
        self._connection = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port, timeout=60)
        self._connection.login(user, password)
        self._tree = self._connection.connectTree(share)
        self._smb = self._connection.getSMBServer()
        self._answers = {}
        self._acknowledgments = set()
        self.breaks = collections.deque()
        self.answer_breaks = answer_breaks

    def disconnect(self):
        """Drops the connection at once, as a node that is switched off."""
        self._smb._NetBIOSSession.close()

    def logoff(self):
        self._connection.close()

    def _send(self, command, data):
        packet = self._smb.SMB_PACKET()
        packet["Command"] = command
        packet["TreeID"] = self._tree
        packet["Data"] = data
        return self._smb.sendSMB(packet)

    def _receive_one(self, timeout):
        """The next packet from the server, or None after `timeout` seconds."""
        session = self._smb._NetBIOSSession
        if timeout is not None:
            readable, _, _ = select.select([session.get_socket()], [], [], timeout)
            if not readable:
                return None
        data = session.recv_packet(None).get_trailer()
        if not data.startswith(b"\xfeSMB"):
            raise RuntimeError("the server sent an encrypted or unknown packet")
        return smb2.SMB2Packet(data)

    def _dispatch(self, packet):
        message_id = packet["MessageID"]
        if message_id == UNSOLICITED and packet["Command"] == smb2.SMB2_OPLOCK_BREAK:
            notification = smb2.SMB2OplockBreakNotification(packet["Data"])
            found = Break(notification["FileID"].getData(), notification["OplockLevel"],
                          time.monotonic())
            if self.answer_breaks:
                self._acknowledge(found.file_id, found.level)
            else:
                self.breaks.append(found)
        elif packet["Status"] == STATUS_PENDING and packet["Flags"] & smb2.SMB2_FLAGS_ASYNC_COMMAND:
            pass  # an interim answer: the final one follows
        elif message_id in self._acknowledgments:
            self._acknowledgments.discard(message_id)
            # A break may cross the node's close of that handle on the wire.
            if packet["Status"] not in (STATUS_SUCCESS, STATUS_FILE_CLOSED):
                raise SmbError("OPLOCK_BREAK acknowledgment", packet["Status"])
        else:
            self._answers[message_id] = packet

    def _answer(self, message_id, name):
        while message_id not in self._answers:
            self._dispatch(self._receive_one(None))
        packet = self._answers.pop(message_id)
        if packet["Status"] != STATUS_SUCCESS:
            raise SmbError(name, packet["Status"])
        return packet["Data"]

    def open(self, name, oplock=BATCH):
        request = smb2.SMB2Create()
        request["RequestedOplockLevel"] = oplock
        request["ImpersonationLevel"] = smb2.SMB2_IL_IMPERSONATION
        request["DesiredAccess"] = READ_WRITE
        request["FileAttributes"] = smb2.FILE_ATTRIBUTE_NORMAL
        request["ShareAccess"] = SHARE_ALL
        request["CreateDisposition"] = smb2.FILE_OPEN
        request["CreateOptions"] = smb2.FILE_NON_DIRECTORY_FILE
        encoded = name.replace("/", "\\").encode("utf-16le")
        request["NameLength"] = len(encoded)
        request["Buffer"] = encoded
        request["CreateContextsOffset"] = 0
        request["CreateContextsLength"] = 0
        answer = smb2.SMB2Create_Response(self._answer(self._send(smb2.SMB2_CREATE, request), "CREATE"))
        return Handle(answer["FileID"].getData(), answer["OplockLevel"])

    def close(self, handle):
        request = smb2.SMB2Close()
        request["Flags"] = 0
        request["FileID"] = handle.file_id
        self._answer(self._send(smb2.SMB2_CLOSE, request), "CLOSE")

    def read(self, handle, offset, length):
        request = smb2.SMB2Read()
        request["Padding"] = 0x50
        request["FileID"] = handle.file_id
        request["Length"] = length
        request["Offset"] = offset
        answer = smb2.SMB2Read_Response(self._answer(self._send(smb2.SMB2_READ, request), "READ"))
        return answer["Buffer"]

    def write(self, handle, offset, data):
        request = smb2.SMB2Write()
        request["FileID"] = handle.file_id
        request["Length"] = len(data)
        request["Offset"] = offset
        request["Buffer"] = data
        answer = smb2.SMB2Write_Response(self._answer(self._send(smb2.SMB2_WRITE, request), "WRITE"))
        if answer["Count"] != len(data):
            raise RuntimeError("WRITE took %d of %d bytes" % (answer["Count"], len(data)))

    def _lock_request(self, handle, offset, length, flags):
        element = smb2.SMB2_LOCK_ELEMENT()
        element["Offset"] = offset
        element["Length"] = length
        element["Flags"] = flags
        request = smb2.SMB2Lock()
        request["LockCount"] = 1
        request["FileID"] = handle.file_id
        request["Locks"] = element.getData()
        self._answer(self._send(smb2.SMB2_LOCK, request), "LOCK")

    def lock(self, handle, offset, length):
        """An exclusive lock, waited for while another holds the range."""
        self._lock_request(handle, offset, length, smb2.SMB2_LOCKFLAG_EXCLUSIVE_LOCK)

    def unlock(self, handle, offset, length):
        self._lock_request(handle, offset, length, smb2.SMB2_LOCKFLAG_UNLOCK)

    def next_break(self, timeout):
        """The next oplock break, waited for up to `timeout` seconds, or None."""
        self.idle_until(lambda: self.breaks, timeout)
        return self.breaks.popleft() if self.breaks else None

    def _acknowledge(self, file_id, level):
        request = smb2.SMB2OplockBreakAcknowledgment()
        request["OplockLevel"] = level
        request["FileID"] = file_id
        self._acknowledgments.add(self._send(smb2.SMB2_OPLOCK_BREAK, request))

    def acknowledge(self, found):
        """Answers a break: the node lets go of its oplock down to the level asked."""
        self._acknowledge(found.file_id, found.level)
        # The server's answer to the acknowledgment comes later; waiting for it
        # here keeps the order of what the node did plain.
        while self._acknowledgments:
            self._dispatch(self._receive_one(None))

    def idle_until(self, done, timeout, step=0.01):
        """Keeps answering the server, as a node does between requests, until
        `done()` is true or `timeout` seconds have passed."""
        deadline = time.monotonic() + timeout
        while not done() and time.monotonic() < deadline:
            packet = self._receive_one(min(step, max(0, deadline - time.monotonic())))
            if packet is not None:
                self._dispatch(packet)

    def idle(self, seconds):
        self.idle_until(lambda: False, seconds)
